#include "jpeg/jpeg_coefficients.h"

#include <bit>
#include <cstdlib>
#include <cstring>
#include <new>

#include <jerror.h>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define ZIMG_COEFFICIENTS_SSE2 1
#endif

namespace zimg {

namespace {

// A compact block: a 64-bit map of its non-zero coefficients (bit k for natural index k), then
// their values in that order, each one signed byte, or kWide and the two bytes of a value outside
// -127..127.
constexpr std::uint8_t kWide = 0x80;
constexpr std::size_t kMaxBlockBytes = sizeof(std::uint64_t) + DCTSIZE2 * 3;
constexpr JDIMENSION kNoRow = ~JDIMENSION{0};

// Each scan that codes a component makes every row of its array go from compact to whole and
// back, which costs about as much as decoding an empty scan. libjpeg's own progressive script
// codes a component in at most 6 scans, so a component coded in more than this many is rare, and
// a file of hundreds of tiny scans would take several times as long: past this, the array is
// kept as whole blocks, as libjpeg keeps it.
constexpr unsigned kCompactSweeps = 12;

std::uint64_t nonZeroMap(const JCOEF* block)
{
#ifdef ZIMG_COEFFICIENTS_SSE2
    static_assert(sizeof(JCOEF) == 2);
    const __m128i zero = _mm_setzero_si128();
    std::uint64_t map = 0;
    for (int i = 0; i < 4; ++i) {
        const auto* p = reinterpret_cast<const __m128i*>(block + 16 * i);
        const __m128i low = _mm_cmpeq_epi16(_mm_loadu_si128(p), zero);
        const __m128i high = _mm_cmpeq_epi16(_mm_loadu_si128(p + 1), zero);
        const auto zeros = static_cast<unsigned>(_mm_movemask_epi8(_mm_packs_epi16(low, high)));
        map |= std::uint64_t{~zeros & 0xFFFFu} << (16 * i);
    }
    return map;
#else
    std::uint64_t map = 0;
    for (int k = 0; k < DCTSIZE2; ++k)
        map |= std::uint64_t{block[k] != 0} << k;
    return map;
#endif
}

std::uint8_t* packBlock(const JCOEF* block, std::uint8_t* out)
{
    std::uint64_t map = nonZeroMap(block);
    std::memcpy(out, &map, sizeof map);
    out += sizeof map;
    for (; map != 0; map &= map - 1) {
        const int v = block[std::countr_zero(map)];
        if (v >= -127 && v <= 127) {
            *out++ = static_cast<std::uint8_t>(v);
        } else {
            const auto wide = static_cast<std::uint16_t>(v);
            out[0] = kWide;
            std::memcpy(out + 1, &wide, sizeof wide);
            out += 3;
        }
    }
    return out;
}

// Fills the non-zero coefficients of a block whose others are already zero.
const std::uint8_t* unpackBlock(const std::uint8_t* in, JCOEF* block)
{
    std::uint64_t map;
    std::memcpy(&map, in, sizeof map);
    in += sizeof map;
    for (; map != 0; map &= map - 1) {
        const std::uint8_t byte = *in++;
        JCOEF v;
        if (byte != kWide) {
            v = static_cast<std::int8_t>(byte);
        } else {
            std::uint16_t wide;
            std::memcpy(&wide, in, sizeof wide);
            in += 2;
            v = static_cast<JCOEF>(static_cast<std::int16_t>(wide));
        }
        block[std::countr_zero(map)] = v;
    }
    return in;
}

[[noreturn]] void fail(j_common_ptr cinfo, int code)
{
    cinfo->err->msg_code = code;
    (*cinfo->err->error_exit)(cinfo);
    std::abort();  // error_exit does not return
}

}  // namespace

// One of libjpeg's virtual block arrays. Rows in the window (row r in slot r % slots) are whole
// blocks; every other row is only in its compact form, and a row that was never written has none
// and reads as zeros, as libjpeg's pre-zeroed arrays do.
//
// A component coded in more than kCompactSweeps scans has its array turned into whole blocks for
// good.
//
// An access hands out the rows asked for and as many again on either side: libjpeg's own manager
// keeps the whole array in memory, and libjpeg-turbo's block smoothing relies on that, reading
// up to v_samp_factor + 1 rows past the range it asked for in its second iMCU row.
struct CompactCoefficients::Array {
    struct Row {
        std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::size_t capacity = 0;
    };

    JDIMENSION blocksPerRow = 0;
    JDIMENSION rows = 0;
    JDIMENSION maxAccess = 0;
    JDIMENSION margin = 0;  // rows handed out on either side of those asked for
    JDIMENSION slots = 0;   // rows the window holds
    jvirt_barray_ptr delegate = nullptr;  // libjpeg's own array, where this one is not kept here
    bool realized = false;
    JDIMENSION firstUndefinedRow = 0;  // rows from here on were never written
    std::vector<Row> compact;
    std::unique_ptr<JBLOCK[]> window;
    std::vector<JDIMENSION> slotRow;
    std::vector<std::uint8_t> slotDirty;
    std::vector<JBLOCKROW> pointers;  // what access hands out, from margin rows before its start
    std::unique_ptr<std::uint8_t[]> scratch;
    unsigned sweeps = 0;  // scans that have written the array
    std::unique_ptr<JBLOCK[]> whole;  // every row as blocks, once it is kept so
    std::vector<JBLOCKROW> wholeRows;

    ~Array()
    {
        for (Row& row : compact)
            std::free(row.data);
    }

    JBLOCKROW slot(JDIMENSION s) const { return window.get() + std::size_t{s} * blocksPerRow; }

    // Keeps the blocks of slot s as row's compact form; false when memory ran out.
    bool pack(JDIMENSION s, Row& row)
    {
        const JBLOCKROW blocks = slot(s);
        std::uint8_t* out = scratch.get();
        for (JDIMENSION b = 0; b < blocksPerRow; ++b)
            out = packBlock(blocks[b], out);
        const auto size = static_cast<std::size_t>(out - scratch.get());
        if (size > row.capacity) {
            auto* grown = static_cast<std::uint8_t*>(std::realloc(row.data, size));
            if (!grown)
                return false;
            row.data = grown;
            row.capacity = size;
        }
        std::memcpy(row.data, scratch.get(), size);
        row.size = size;
        return true;
    }

    void unpack(const Row& row, JDIMENSION s) const { unpackInto(row, slot(s)); }

    void unpackInto(const Row& row, JBLOCKROW blocks) const
    {
        std::memset(blocks, 0, sizeof(JBLOCK) * std::size_t{blocksPerRow});
        if (row.size == 0)
            return;
        const std::uint8_t* in = row.data;
        for (JDIMENSION b = 0; b < blocksPerRow; ++b)
            in = unpackBlock(in, blocks[b]);
    }

    // Keeps every row as whole blocks from now on; false when memory ran out.
    bool expand()
    {
        const std::size_t blocks = std::size_t{rows} * blocksPerRow;
        try {
            whole.reset(new JBLOCK[blocks]);
            wholeRows.resize(rows);
        } catch (const std::bad_alloc&) {
            whole.reset();
            return false;
        }
        for (JDIMENSION r = 0; r < rows; ++r) {
            const JBLOCKROW out = whole.get() + std::size_t{r} * blocksPerRow;
            wholeRows[r] = out;
            const JDIMENSION s = r % slots;
            if (slotRow[s] == r)
                std::memcpy(out, slot(s), sizeof(JBLOCK) * std::size_t{blocksPerRow});
            else
                unpackInto(compact[r], out);
            std::free(compact[r].data);
            compact[r] = Row{};
        }
        window.reset();
        scratch.reset();
        return true;
    }
};

CompactCoefficients::CompactCoefficients() = default;
CompactCoefficients::~CompactCoefficients() = default;

CompactCoefficients& CompactCoefficients::of(j_common_ptr cinfo)
{
    return *static_cast<CompactCoefficients*>(cinfo->client_data);
}

void CompactCoefficients::attach(j_decompress_ptr cinfo)
{
    m_active = false;
    if (m_hooked)
        cinfo->client_data = this;
    if (!jpeg_has_multiple_scans(cinfo))
        return;
    // The arrays jdcoefct asks for: each component's blocks, padded to whole iMCUs.
    std::uint64_t bytes = 0;
    for (int ci = 0; ci < cinfo->num_components; ++ci) {
        const jpeg_component_info& comp = cinfo->comp_info[ci];
        const auto roundUp = [](std::uint64_t n, std::uint64_t m) { return (n + m - 1) / m * m; };
        bytes += roundUp(comp.width_in_blocks, comp.h_samp_factor) *
                 roundUp(comp.height_in_blocks, comp.v_samp_factor) * sizeof(JBLOCK);
    }
    const auto cap = static_cast<std::uint64_t>(cinfo->mem->max_memory_to_use);
    if (cap != 0 && bytes > cap / 2)
        return;
    m_active = true;
    cinfo->client_data = this;
    if (m_hooked)
        return;
    jpeg_memory_mgr& mem = *cinfo->mem;
    m_request = mem.request_virt_barray;
    m_realize = mem.realize_virt_arrays;
    m_access = mem.access_virt_barray;
    m_freePool = mem.free_pool;
    mem.request_virt_barray = request;
    mem.realize_virt_arrays = realize;
    mem.access_virt_barray = access;
    mem.free_pool = freePool;
    m_hooked = true;
}

jvirt_barray_ptr CompactCoefficients::request(j_common_ptr cinfo, int poolId, boolean preZero,
                                              JDIMENSION blocksPerRow, JDIMENSION rows,
                                              JDIMENSION maxAccess)
{
    CompactCoefficients& self = of(cinfo);
    Array* array = nullptr;
    try {
        self.m_arrays.reserve(self.m_arrays.size() + 1);
        self.m_arrays.push_back(std::make_unique<Array>());
        array = self.m_arrays.back().get();
    } catch (const std::bad_alloc&) {
    }
    if (!array)
        fail(cinfo, JERR_OUT_OF_MEMORY);
    array->blocksPerRow = blocksPerRow;
    array->rows = rows;
    array->maxAccess = maxAccess;
    // Only what jdcoefct asks for is kept here: image-lifetime, pre-zeroed arrays.
    if (!self.m_active || poolId != JPOOL_IMAGE || !preZero || maxAccess == 0 ||
        blocksPerRow == 0)
        array->delegate =
            (*self.m_request)(cinfo, poolId, preZero, blocksPerRow, rows, maxAccess);
    return reinterpret_cast<jvirt_barray_ptr>(array);
}

void CompactCoefficients::realize(j_common_ptr cinfo)
{
    CompactCoefficients& self = of(cinfo);
    bool failed = false;
    for (const auto& array : self.m_arrays) {
        Array& a = *array;
        if (a.delegate || a.realized)
            continue;
        a.margin = a.maxAccess;
        a.slots = 3 * a.maxAccess;  // never wraps: maxAccess is a few times v_samp_factor
        const std::size_t windowBlocks = std::size_t{a.slots} * a.blocksPerRow;
        try {
            a.compact.resize(a.rows);
            a.window.reset(new JBLOCK[windowBlocks]);
            a.slotRow.assign(a.slots, kNoRow);
            a.slotDirty.assign(a.slots, 0);
            a.pointers.resize(a.slots);
            a.scratch.reset(new std::uint8_t[kMaxBlockBytes * a.blocksPerRow]);
        } catch (const std::bad_alloc&) {
            failed = true;
            break;
        }
        a.realized = true;
        a.firstUndefinedRow = 0;
    }
    if (failed)
        fail(cinfo, JERR_OUT_OF_MEMORY);
    (*self.m_realize)(cinfo);
}

// Keeps libjpeg's contract for access_virt_barray (jmemmgr.c) to the letter: the same checks,
// pre-zeroed rows for anything never written, and the rows handed out valid until the array is
// accessed again.
JBLOCKARRAY CompactCoefficients::access(j_common_ptr cinfo, jvirt_barray_ptr handle,
                                        JDIMENSION startRow, JDIMENSION rowCount,
                                        boolean writable)
{
    CompactCoefficients& self = of(cinfo);
    Array& a = *reinterpret_cast<Array*>(handle);
    if (a.delegate)
        return (*self.m_access)(cinfo, a.delegate, startRow, rowCount, writable);

    const JDIMENSION endRow = startRow + rowCount;
    if (endRow > a.rows || rowCount > a.maxAccess || !a.realized)
        fail(cinfo, JERR_BAD_VIRTUAL_ACCESS);
    if (a.firstUndefinedRow < endRow) {
        if (a.firstUndefinedRow < startRow && writable)  // a writer skipped rows
            fail(cinfo, JERR_BAD_VIRTUAL_ACCESS);
        if (writable)
            a.firstUndefinedRow = endRow;
    }
    if (!a.whole && writable && startRow == 0 && ++a.sweeps > kCompactSweeps && !a.expand())
        fail(cinfo, JERR_OUT_OF_MEMORY);
    if (a.whole)
        return a.wholeRows.data() + startRow;

    // Rows [startRow - margin, endRow + margin) of the array, each in its own slot.
    const std::int64_t first = std::int64_t{startRow} - a.margin;
    const std::int64_t last = std::int64_t{endRow} + a.margin;
    for (std::int64_t r = first; r < last; ++r) {
        JBLOCKROW& pointer = a.pointers[static_cast<std::size_t>(r - first)];
        if (r < 0 || r >= a.rows) {
            pointer = nullptr;
            continue;
        }
        const auto row = static_cast<JDIMENSION>(r);
        const JDIMENSION s = row % a.slots;
        if (a.slotRow[s] != row) {
            if (a.slotRow[s] != kNoRow && a.slotDirty[s] && !a.pack(s, a.compact[a.slotRow[s]]))
                fail(cinfo, JERR_OUT_OF_MEMORY);
            a.unpack(a.compact[row], s);
            a.slotRow[s] = row;
            a.slotDirty[s] = 0;
        }
        if (writable && row >= startRow && row < endRow)
            a.slotDirty[s] = 1;
        pointer = a.slot(s);
    }
    return a.pointers.data() + a.margin;
}

void CompactCoefficients::freePool(j_common_ptr cinfo, int poolId)
{
    CompactCoefficients& self = of(cinfo);
    if (poolId == JPOOL_IMAGE)
        self.m_arrays.clear();
    (*self.m_freePool)(cinfo, poolId);
}

}  // namespace zimg
