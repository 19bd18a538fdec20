# cmake -DINPUT=<file> -DOUTPUT=<cpp> -DSYMBOL=<name> -P embed_file.cmake
# Writes OUTPUT defining SYMBOL (the gzip-compressed bytes of INPUT) and SYMBOL_size.
get_filename_component(out_dir ${OUTPUT} DIRECTORY)
set(gz ${OUTPUT}.gz)
file(MAKE_DIRECTORY ${out_dir})
get_filename_component(in_name ${INPUT} NAME)
# The raw format holds the bytes of the one file alone, without its path.
file(ARCHIVE_CREATE OUTPUT ${gz} PATHS ${INPUT} FORMAT raw COMPRESSION GZip)
file(READ ${gz} hex HEX)
file(REMOVE ${gz})
string(LENGTH "${hex}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE ${OUTPUT}
  "// Generated from ${in_name} by cmake/embed_file.cmake.\n#include <cstddef>\n\n"
  "extern const unsigned char ${SYMBOL}[];\nextern const size_t ${SYMBOL}_size;\n"
  "const unsigned char ${SYMBOL}[] = {\n${bytes}\n};\nconst size_t ${SYMBOL}_size = ${size};\n")
