// Runs a command and prints, on stderr's last line, its CPU time (user + system, every thread, in
// milliseconds), its peak resident memory (KiB) and its wall time (milliseconds, from just before
// the fork to the reaping), as "zelvo-bench-measure: <cpu-ms> <peak-kib> <wall-ms>". CPU over wall
// is the number of cores the command kept busy.
//   zelvo-bench-measure <program> [argument ...]
// The exit code is the command's. run.py starts every timed command through it: a process keeps
// its parent's peak resident memory across exec, so a command started straight from the Python
// benchmark would report Python's peak, not its own. This launcher is small, and what it reports
// is that of the child it forks, which starts from the launcher's few hundred KiB.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: zelvo-bench-measure <program> [argument ...]\n", stderr);
        return 2;
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const pid_t child = fork();
    if (child < 0) {
        std::perror("zelvo-bench-measure: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[1], argv + 1);
        std::perror("zelvo-bench-measure: exec");
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) < 0) {
        std::perror("zelvo-bench-measure: wait4");
        return 2;
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);
    const double wall = (end.tv_sec - start.tv_sec) * 1000.0 + (end.tv_nsec - start.tv_nsec) / 1e6;
    const double cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0 +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
    std::fprintf(stderr, "zelvo-bench-measure: %.3f %ld %.3f\n", cpu, usage.ru_maxrss, wall);
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}
