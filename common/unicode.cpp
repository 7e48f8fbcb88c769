/*
 * Looks up ICU's functions by name at run time and puts plain C++ functions over them for
 * character properties, case mapping and domain names. A call goes through api(), which opens the
 * library once and keeps a table of function pointers; the domain functions add a second table,
 * idna(), filled from the same library handle. Both tables are function-local statics, so
 * concurrent first calls wait for a single load and later calls just read. A missing library or
 * symbol ends the process, whereas text that ICU rejects comes back as nullopt or, from
 * idna_to_unicode, unchanged.
 */
#include "common/unicode.hpp"

#include <dlfcn.h>
#include <unicode/ucasemap.h>
#include <unicode/uidna.h>

#include <cstdio>
#include <cstdlib>

// ICU's entry points carry its major version ("u_charType_72"); its headers rename every call
// to that spelling, so naming the plain function after them gives the exported symbol.
#define KESTRUNE_STR2(x) #x
// The detour through a second macro matters: # quotes its argument unexpanded, so this level lets
// ICU's renaming happen first. Used directly, KESTRUNE_STR2(u_charType) would give "u_charType",
// without the version suffix.
#define KESTRUNE_STR(x) KESTRUNE_STR2(x)

namespace common::unicode {

namespace {

#ifdef __APPLE__
constexpr const char* LIBRARY = "libicuuc." KESTRUNE_STR(U_ICU_VERSION_MAJOR_NUM) ".dylib";
#else
// The number comes from the headers compiled against, so file name and symbol suffixes agree:
// major 72 gives "libicuuc.so.72".
constexpr const char* LIBRARY = "libicuuc.so." KESTRUNE_STR(U_ICU_VERSION_MAJOR_NUM);
#endif

using CaseMapper = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);
using NameMapper = int32_t (*)(const UIDNA*, const char*, int32_t, char*, int32_t, UIDNAInfo*, UErrorCode*);

struct Api {
    UBool (*has_binary_property)(UChar32, UProperty);
    int32_t (*int_property)(UChar32, UProperty);
    int8_t (*char_type)(UChar32);
    UBool (*is_white_space)(UChar32);
    UChar32 (*to_lower)(UChar32);
    CaseMapper utf8_to_lower;
    CaseMapper utf8_to_upper;
    UCaseMap* root_case_map;
    // Kept so that idna() can resolve its own functions without opening the library again.
    void* lib;
};

// A null `what` prints the library's name instead, since dlerror() may return null. It does not
// return, so callers may use what they checked straight after.
[[noreturn]] void unavailable(const char* what) {
    // As when a linked library is missing at start: no text rule can be applied without it.
    std::fprintf(stderr, "kestrune: ICU indisponible : %s\n", what ? what : LIBRARY);
    std::abort();
}

// F is deduced from the slot, so the cast takes the slot's declared type. Nothing compares that
// type with the library: it must match ICU's own declaration.
template <class F>
void resolve(void* lib, const char* name, F& slot) {
    slot = reinterpret_cast<F>(::dlsym(lib, name));
    if (!slot) unavailable(name);
}

Api load() {
    // Never closed: it stays for the life of the process, as a linked library would.
    void* lib = ::dlopen(LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) unavailable(::dlerror());
    Api a{};
    a.lib = lib;
    // Every pointer in Api is filled here, so the wrappers can call through them without a null
    // check.
    resolve(lib, KESTRUNE_STR(u_hasBinaryProperty), a.has_binary_property);
    resolve(lib, KESTRUNE_STR(u_getIntPropertyValue), a.int_property);
    resolve(lib, KESTRUNE_STR(u_charType), a.char_type);
    resolve(lib, KESTRUNE_STR(u_isUWhiteSpace), a.is_white_space);
    resolve(lib, KESTRUNE_STR(u_tolower), a.to_lower);
    resolve(lib, KESTRUNE_STR(ucasemap_utf8ToLower), a.utf8_to_lower);
    resolve(lib, KESTRUNE_STR(ucasemap_utf8ToUpper), a.utf8_to_upper);
    UCaseMap* (*open)(const char*, uint32_t, UErrorCode*) = nullptr;
    resolve(lib, KESTRUNE_STR(ucasemap_open), open);
    // ICU functions return at once when the code passed in already holds a failure, so it must
    // start at zero.
    UErrorCode error = U_ZERO_ERROR;
    // The root locale; the mapping functions only read the map, so threads may share it.
    a.root_case_map = open("", 0, &error);
    if (U_FAILURE(error) || !a.root_case_map) unavailable("ucasemap_open");
    return a;
}

const Api& api() {
    static const Api loaded = load();
    return loaded;
}

struct Idna {
    NameMapper name_to_unicode = nullptr;
    NameMapper name_to_ascii = nullptr;
    UIDNA* uts46 = nullptr;
};

// Made on first use only: its mapping data is loaded then, and most processes never show a domain.
const Idna& idna() {
    static const Idna made = [] {
        Idna i;
        // Going through api() makes sure the library is open before anything is resolved from it.
        void* lib = api().lib;
        resolve(lib, KESTRUNE_STR(uidna_nameToUnicodeUTF8), i.name_to_unicode);
        resolve(lib, KESTRUNE_STR(uidna_nameToASCII_UTF8), i.name_to_ascii);
        UIDNA* (*open_uts46)(uint32_t, UErrorCode*) = nullptr;
        resolve(lib, KESTRUNE_STR(uidna_openUTS46), open_uts46);
        UErrorCode error = U_ZERO_ERROR;
        // Read-only once made: threads may share it.
        i.uts46 = open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_UNICODE |
                                         UIDNA_NONTRANSITIONAL_TO_ASCII, &error);
        if (U_FAILURE(error) || !i.uts46) unavailable("uidna_openUTS46");
        return i;
    }();
    return made;
}

// Runs `mapper` over the whole text, with a second pass if the result outgrows the buffer. A
// hundred "ΐ" take 200 bytes, so the buffer is 216; in upper case each becomes three code points,
// and the first pass asks for 600.
std::optional<std::string> map_case(std::string_view utf8, CaseMapper mapper) {
    const auto length = static_cast<int32_t>(utf8.size());
    // Most texts keep their length; one retry covers those that grow.
    std::string out(utf8.size() + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        const int32_t n =
            mapper(api().root_case_map, out.data(), static_cast<int32_t>(out.size()), utf8.data(), length, &error);
        // On overflow ICU returns the full length needed, so the second pass fits exactly. The
        // missing terminator is then just a warning, which U_FAILURE lets through.
        if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(error) || n < 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

} // namespace

std::string idna_to_unicode(std::string_view name) {
    const auto length = static_cast<int32_t>(name.size());
    std::string out(name.size() * 4 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = idna().name_to_unicode(idna().uts46, name.data(), length, out.data(),
                                                static_cast<int32_t>(out.size()), &info, &error);
        if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        // `error` tells whether the call worked, `info.errors` what is wrong with the name. ICU
        // can write a result for a faulty name too, so both are checked before `out` is used.
        if (U_FAILURE(error) || info.errors != 0 || n < 0) return std::string(name);
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::string(name);
}

std::optional<std::string> idna_to_ascii(std::string_view name) {
    // Browsers accept what DNS would not: empty labels, long names, hyphens anywhere.
    constexpr uint32_t IGNORED = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                 UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                 UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
    const auto length = static_cast<int32_t>(name.size());
    std::string out(name.size() * 4 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode error = U_ZERO_ERROR;
        UIDNAInfo info = UIDNA_INFO_INITIALIZER;
        const int32_t n = idna().name_to_ascii(idna().uts46, name.data(), length, out.data(),
                                              static_cast<int32_t>(out.size()), &info, &error);
        if (error == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        // A name whose only fault is a leading hyphen leaves no bit after the mask and passes; a
        // bidi fault beside it still refuses the name. An empty result is not refused here.
        if (U_FAILURE(error) || (info.errors & ~IGNORED) != 0 || n < 0) return std::nullopt;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return std::nullopt;
}

bool has_binary_property(char32_t c, UProperty which) {
    return api().has_binary_property(static_cast<UChar32>(c), which) != 0;
}

std::int32_t int_property(char32_t c, UProperty which) { return api().int_property(static_cast<UChar32>(c), which); }

std::int8_t char_type(char32_t c) { return api().char_type(static_cast<UChar32>(c)); }

// Numbers need the category test because Alphabetic leaves many out: "½" is not alphabetic, but
// its category is other number, so it counts.
bool is_alnum(char32_t c) {
    if (has_binary_property(c, UCHAR_ALPHABETIC)) return true;
    const auto type = char_type(c);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_white_space(char32_t c) { return api().is_white_space(static_cast<UChar32>(c)) != 0; }

// One code point in, one out: "İ" gives a plain "i" here, while utf8_to_lower also keeps its dot
// as a combining mark.
char32_t to_lower(char32_t c) { return static_cast<char32_t>(api().to_lower(static_cast<UChar32>(c))); }

std::optional<std::string> utf8_to_lower(std::string_view utf8) { return map_case(utf8, api().utf8_to_lower); }

std::optional<std::string> utf8_to_upper(std::string_view utf8) { return map_case(utf8, api().utf8_to_upper); }

} // namespace common::unicode
