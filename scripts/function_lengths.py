#!/usr/bin/env python3
"""The longest functions of some C++ files, in lines from the signature to the closing brace.

    python3 scripts/function_lengths.py [--top N] FILE...

A function is a brace block at namespace or class level whose head (the text since the last ';',
'{' or '}' at that level) holds a parameter list; lambdas and blocks inside a function count
towards that function. Comments, strings and preprocessor lines are skipped. Enough for
C++ written in this project's style, not a parser.
"""
import argparse
import re
import sys

SCOPE = re.compile(r'\b(namespace|class|struct|union|enum)\b|extern\s+"C"')


def strip(text):
    """The text with comments, string and character literals and preprocessor lines blanked out,
    newlines kept so that line numbers stay right."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == '#':
            while i < n and text[i] != '\n':
                if text[i] == '\\' and i + 1 < n and text[i + 1] == '\n':
                    out.append('\n')
                    i += 2
                    continue
                i += 1
            continue
        if c in ' \t':
            out.append(c)
            i += 1
            continue
        line_start = c == '\n'
        if text.startswith('//', i):
            while i < n and text[i] != '\n':
                i += 1
        elif text.startswith('/*', i):
            end = text.find('*/', i + 2)
            end = n if end < 0 else end + 2
            out.append('\n' * text.count('\n', i, end))
            i = end
        elif c == 'R' and text.startswith('R"', i):
            delim_end = text.find('(', i)
            delim = text[i + 2:delim_end]
            end = text.find(')' + delim + '"', delim_end)
            end = n if end < 0 else end + len(delim) + 2
            out.append('""' + '\n' * text.count('\n', i, end))
            i = end
        elif c in '"\'':
            j = i + 1
            while j < n and text[j] != c:
                j += 2 if text[j] == '\\' else 1
            out.append(c + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def functions(path):
    text = strip(open(path, encoding='utf-8', errors='replace').read())
    found = []
    stack = []  # per open brace: 'scope', 'function' or 'block'
    head_start = 0
    function_start = None  # (offset of the head, name)
    for i, c in enumerate(text):
        if c == '{':
            inside_function = any(kind == 'function' for kind in stack)
            head = text[head_start:i]
            if inside_function:
                stack.append('block')
            elif SCOPE.search(head) and '(' not in head.split('{')[-1].split('=')[0]:
                stack.append('scope')
            elif '(' in head and not head.rstrip().endswith('='):
                stack.append('function')
                words = re.findall(r'([~\w:]+)\s*\(', head)
                name = words[0] if words else '?'
                start = head_start + len(head) - len(head.lstrip())
                function_start = (start, name)
            else:
                stack.append('block')
            head_start = i + 1
        elif c == '}':
            kind = stack.pop() if stack else 'block'
            if kind == 'function' and function_start:
                first = text.count('\n', 0, function_start[0]) + 1
                last = text.count('\n', 0, i) + 1
                found.append((last - first + 1, path, first, function_start[1]))
                function_start = None
            head_start = i + 1
        elif c == ';' and not any(kind == 'function' for kind in stack):
            head_start = i + 1
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--top', type=int, default=15)
    parser.add_argument('files', nargs='+')
    args = parser.parse_args()
    found = [f for path in args.files for f in functions(path)]
    found.sort(key=lambda f: (-f[0], f[1], f[2]))
    for length, path, line, name in found[:args.top]:
        print(f'{length:5d}  {path}:{line}  {name}')
    return 0


if __name__ == '__main__':
    sys.exit(main())
