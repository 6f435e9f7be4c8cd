/*
 * Words the complaints about unusable table lines: two helpers return text for the caller to
 * raise, while throwIrregular reports and throws itself.
 */
#include "parser/ParserMessages.h"

#include "common/QuotedText.h"
#include "error/GeneralException.h"

#include <cstdio>

namespace velmora {
namespace parse {

std::string notANumberMessage(const char* begin, const char* end, unsigned lineNumber)
{
    if (end > begin && end[-1] == '\r') --end;
    constexpr std::size_t kShown = 40;
    return "Field '" + quotedText(begin, end, kShown) + "' on line " + std::to_string(lineNumber) +
           " is not a number";
}

std::string rowNamesHint() { return " (if each line starts with a name, use -p)"; }

void throwIrregular(std::size_t rows, std::size_t fields, const std::string& file,
                    const std::string& origin)
{
    std::printf("Length of line %u is %u\n", static_cast<unsigned>(rows),
                static_cast<unsigned>(fields));
    // stdout may be buffered, so without the flush the report could appear after the error or be
    // lost.
    std::fflush(stdout);
    throw GeneralException("Irregularly sized data file", file, origin);
}

}  // namespace parse
}  // namespace velmora
