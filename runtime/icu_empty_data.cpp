// ICU's common data package, with nothing in it.
//
// libicuuc looks for its locale, conversion and collation data in one table that the program
// links in (libicudata, 31 MB) under the name U_ICUDATA_ENTRY_POINT. Everything this command asks
// of ICU (character properties and root-locale case mapping) is compiled into libicuuc itself, so
// the command links this empty table instead: a package header followed by a table of contents of
// the pointer form ("ToCP") that lists no entries. A lookup in it finds nothing, as for a data
// item that was left out of a trimmed ICU data build.

#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>

namespace {

struct EmptyCommonData {
    // The memory-mapped data header: its size, the two magic bytes, then the data information.
    std::uint16_t header_size;
    std::uint8_t magic1;
    std::uint8_t magic2;
    UDataInfo info;
    std::uint8_t padding[8];
    // The table of contents: the number of entries and a reserved word.
    std::uint32_t count;
    std::uint32_t reserved;
};

constexpr std::uint16_t kHeaderSize = 32;
static_assert(offsetof(EmptyCommonData, count) == kHeaderSize, "the contents follow the header");

} // namespace

extern "C" U_EXPORT const EmptyCommonData U_ICUDATA_ENTRY_POINT = {
    kHeaderSize,
    0xda,
    0x27,
    {
        sizeof(UDataInfo), 0, U_IS_BIG_ENDIAN, U_CHARSET_FAMILY, sizeof(UChar), 0,
        {'T', 'o', 'C', 'P'}, // a table of contents holding pointers
        {1, 0, 0, 0},         // its format version
        {0, 0, 0, 0},         // no data version
    },
    {},
    0,
    0,
};
