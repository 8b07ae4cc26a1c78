#include "protocol/JsonScreening.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quorvin
{
namespace
{
constexpr int maxNestingDepth = 256;

// The parser reads an integer part into a signed 64-bit integer and an exponent into 32 bits,
// multiplying by ten once per digit: every integer part up to the largest 64-bit value fits (and
// stays exact), and 9 significant exponent digits always do.
constexpr std::string_view largestIntegerPart = "9223372036854775807";
constexpr size_t maxExponentDigits = 9;

bool isDigit (char c)
{
    return c >= '0' && c <= '9';
}

size_t endOfDigits (std::string_view text, size_t at)
{
    while (at < text.size() && isDigit (text[at]))
        ++at;
    return at;
}

std::string_view withoutLeadingZeros (std::string_view digits)
{
    const auto first = digits.find_first_not_of ('0');
    return first == std::string_view::npos ? std::string_view() : digits.substr (first);
}

size_t significantDigits (std::string_view digits)
{
    return withoutLeadingZeros (digits).size();
}

bool exceedsLargestIntegerPart (std::string_view digits)
{
    const auto significant = withoutLeadingZeros (digits);
    return significant.size() > largestIntegerPart.size()
        || (significant.size() == largestIntegerPart.size() && significant > largestIntegerPart);
}

struct NumberToken
{
    size_t end;
    bool tooLong;
};

/** The number that starts at the digit at `start`: digits, a fraction, an exponent (an "e"
    without digits is not part of it, as for the parser). */
NumberToken readNumberToken (std::string_view text, size_t start)
{
    auto at = endOfDigits (text, start);
    auto tooLong = exceedsLargestIntegerPart (text.substr (start, at - start));

    if (at < text.size() && text[at] == '.')
        at = endOfDigits (text, at + 1);

    if (at < text.size() && (text[at] == 'e' || text[at] == 'E'))
    {
        auto digits = at + 1;
        if (digits < text.size() && (text[digits] == '+' || text[digits] == '-'))
            ++digits;

        if (const auto end = endOfDigits (text, digits); end > digits)
        {
            tooLong = tooLong || significantDigits (text.substr (digits, end - digits)) > maxExponentDigits;
            at = end;
        }
    }

    return { at, tooLong };
}

/** The code points the parser reads, up to the first that decodes as zero (where it stops). */
std::string asTheParserReadsIt (const juce::String& line)
{
    std::string text;

    for (auto source = line.getCharPointer();;)
    {
        const auto c = source.getAndAdvance();

        if (c == 0)
            break;

        char bytes[8] = {};
        juce::CharPointer_UTF8 encoded (bytes);
        encoded.write (c);
        text.append (bytes, static_cast<size_t> (encoded.getAddress() - bytes));
    }

    return text;
}

std::string sameValueInFewerDigits (std::string_view number)
{
    // The engine runs in the "C" locale, so the decimal point is a point.
    const auto value = std::strtod (std::string (number).c_str(), nullptr);

    if (std::isinf (value))
        return "1e999";

    // Scientific, since the shortest form of a large value may again be a long digit run.
    char text[32];
    const auto written = std::to_chars (text, text + sizeof (text), value, std::chars_format::scientific);
    return std::string (text, written.ptr);
}

/** Appends `text` from `from` up to the number at `start`, and the number, shortened when it
    is too long; returns where the number ends. */
size_t appendUpToNumberEnd (std::string& out, std::string_view text, size_t from, size_t start)
{
    const auto number = readNumberToken (text, start);
    out.append (text.substr (from, start - from));

    if (number.tooLong)
        out += sameValueInFewerDigits (text.substr (start, number.end - start));
    else
        out.append (text.substr (start, number.end - start));

    return number.end;
}
} // namespace

std::optional<std::string> screenForJsonParser (const juce::String& original)
{
    const auto text = asTheParserReadsIt (original);
    const std::string_view line (text);
    std::string screened;
    size_t copiedUpTo = 0;
    int depth = 0;
    char openQuote = 0;

    for (size_t i = 0; i < line.size(); ++i)
    {
        const auto c = line[i];

        if (openQuote != 0)
        {
            if (c == '\\')
                ++i;
            else if (c == openQuote)
                openQuote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            // The parser takes single-quoted strings too, and a quote of the other kind inside
            // one must not hide the brackets after it.
            openQuote = c;
        }
        else if (c == '[' || c == '{')
        {
            if (++depth > maxNestingDepth)
                return std::nullopt;
        }
        else if (c == ']' || c == '}')
        {
            --depth;
        }
        else if (isDigit (c))
        {
            copiedUpTo = appendUpToNumberEnd (screened, line, copiedUpTo, i);
            i = copiedUpTo - 1;
        }
    }

    screened.append (line.substr (copiedUpTo));
    return screened;
}

juce::String withLongNumbersShortened (const juce::String& original)
{
    const auto text = asTheParserReadsIt (original);
    std::string shortened;
    size_t copiedUpTo = 0;

    for (size_t i = 0; i < text.size(); ++i)
    {
        if (isDigit (text[i]))
        {
            copiedUpTo = appendUpToNumberEnd (shortened, text, copiedUpTo, i);
            i = copiedUpTo - 1;
        }
    }

    shortened.append (text.substr (copiedUpTo));
    return juce::String::fromUTF8 (shortened.data(), static_cast<int> (shortened.size()));
}

} // namespace quorvin
