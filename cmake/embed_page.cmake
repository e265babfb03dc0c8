# Turns web/index.html into a C++ source that defines velmora::IndexPage().
# Inputs: INPUT (the page), OUTPUT (the generated .cpp), SERVICE_URL (the default
# service base URL, whose host name the page shows where it says
# @VELMORA_SERVICE_HOST@).
string(REGEX REPLACE "^[A-Za-z][A-Za-z0-9+.-]*://" "" host "${SERVICE_URL}")
string(REGEX REPLACE "[/?#].*$" "" host "${host}")
string(REGEX REPLACE "^.*@" "" host "${host}")
string(REGEX REPLACE ":[0-9]*$" "" host "${host}")
file(READ "${INPUT}" page)
string(REPLACE "@VELMORA_SERVICE_HOST@" "${host}" page "${page}")
file(WRITE "${OUTPUT}.page" "${page}")
file(READ "${OUTPUT}.page" hex HEX)
file(REMOVE "${OUTPUT}.page")
string(LENGTH "${hex}" hex_length)
math(EXPR size "${hex_length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
file(WRITE "${OUTPUT}.tmp"
"// Generated from web/index.html at build time; do not edit.
#include \"main/page.h\"

namespace velmora {
namespace {
const unsigned char kPage[] = {${bytes}};
}  // namespace

std::string_view IndexPage() {
  return std::string_view(reinterpret_cast<const char*>(kPage), ${size});
}

}  // namespace velmora
")
file(COPY_FILE "${OUTPUT}.tmp" "${OUTPUT}" ONLY_IF_DIFFERENT)
file(REMOVE "${OUTPUT}.tmp")
