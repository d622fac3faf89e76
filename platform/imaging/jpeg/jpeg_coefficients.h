// Where libjpeg keeps the coefficients of a progressive (or otherwise multi-scan) picture while it
// reads the scans: in a compact form of our own instead of 64 shorts per block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include <jpeglib.h>

namespace zimg {

// A multi-scan file makes libjpeg hold every quantized coefficient of the picture until its last
// scan has been read: 2 bytes per sample, 6 per pixel at 4:4:4, more than the decoded picture.
// Most coefficients are zero, so each block row is kept as a bitmap of its non-zero coefficients
// and their values, and only the few block rows libjpeg is working on are whole blocks. libjpeg
// reaches its coefficient arrays only through its memory manager's virtual block arrays, which is
// where this hooks in; its other memory stays its own.
//
// One object serves one decompressor for its lifetime, restarts included, and is destroyed only
// after jpeg_destroy_decompress. Its hooks find it through cinfo->client_data.
//
// It pays at every size: a 4 MP progressive file converts in about four fifths of the CPU time,
// a 64 MP one in about three fifths, the rows libjpeg works on staying in the cache. Only a component coded in unusually many scans
// goes back to whole blocks (kCompactSweeps in the source), as each scan costs a pass over it.
class CompactCoefficients {
public:
    CompactCoefficients();
    ~CompactCoefficients();
    CompactCoefficients(const CompactCoefficients&) = delete;
    CompactCoefficients& operator=(const CompactCoefficients&) = delete;

    // Called after jpeg_read_header and before jpeg_start_decompress. Takes over the coefficient
    // arrays when the picture has several scans, unless libjpeg's memory cap would refuse or
    // nearly refuse them as blocks: then libjpeg keeps them, and refuses them, itself. Allocates
    // nothing; never fails.
    void attach(j_decompress_ptr cinfo);

    // Whether the arrays of the current picture are kept here.
    bool active() const { return m_active; }

    struct Array;  // one virtual block array; defined in the source

private:
    static jvirt_barray_ptr request(j_common_ptr cinfo, int poolId, boolean preZero,
                                    JDIMENSION blocksPerRow, JDIMENSION rows,
                                    JDIMENSION maxAccess);
    static void realize(j_common_ptr cinfo);
    static JBLOCKARRAY access(j_common_ptr cinfo, jvirt_barray_ptr handle, JDIMENSION startRow,
                              JDIMENSION rowCount, boolean writable);
    static void freePool(j_common_ptr cinfo, int poolId);
    static CompactCoefficients& of(j_common_ptr cinfo);

    bool m_hooked = false;
    bool m_active = false;
    // The memory manager's own entries, which the hooks chain to.
    jvirt_barray_ptr (*m_request)(j_common_ptr, int, boolean, JDIMENSION, JDIMENSION,
                                  JDIMENSION) = nullptr;
    void (*m_realize)(j_common_ptr) = nullptr;
    JBLOCKARRAY (*m_access)(j_common_ptr, jvirt_barray_ptr, JDIMENSION, JDIMENSION,
                            boolean) = nullptr;
    void (*m_freePool)(j_common_ptr, int) = nullptr;
    std::vector<std::unique_ptr<Array>> m_arrays;
};

}  // namespace zimg
