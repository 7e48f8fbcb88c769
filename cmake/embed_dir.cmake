# cmake -DDIR=folder -DOUT=file.cpp -DNAMESPACE=ns -P embed_dir.cmake
# Writes a C++ source whose `NAMESPACE::files()` holds every file under DIR, byte for byte, by
# its path relative to DIR. Bytes go in as numbers: a bundle may hold any sequence.
file(GLOB_RECURSE found RELATIVE ${DIR} ${DIR}/*)
list(SORT found)
set(arrays "")
set(rows "")
set(n 0)
foreach(rel IN LISTS found)
  file(READ ${DIR}/${rel} hex HEX)
  string(LENGTH "${hex}" digits)
  math(EXPR size "${digits} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
  # One line per 32 bytes keeps the file readable by compilers and editors alike.
  string(REGEX REPLACE "((0x..,){32})" "\\1\n" bytes "${bytes}")
  string(APPEND arrays "alignas(4) constexpr unsigned char f${n}[${size} + 1] = {\n${bytes}0};\n")
  string(APPEND rows "        {\"${rel}\", {reinterpret_cast<const char*>(f${n}), ${size}}},\n")
  math(EXPR n "${n} + 1")
endforeach()
file(WRITE ${OUT}.tmp "// Made by the build from ${DIR}.
#include <span>

#include \"gtk/page.hpp\"

namespace {
${arrays}} // namespace

namespace ${NAMESPACE} {

std::span<const app::gtk::page::File> files();

std::span<const app::gtk::page::File> files() {
    static const app::gtk::page::File all[] = {
${rows}    };
    return all;
}

} // namespace ${NAMESPACE}
")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
