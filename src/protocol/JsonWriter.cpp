#include "protocol/JsonWriter.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace quorvin
{
namespace
{
constexpr int maxDecimalPlaces = 15;

void appendUtf8 (std::string& out, juce::juce_wchar c)
{
    const auto code = static_cast<uint32_t> (c);

    if (code < 0x80)
    {
        out += static_cast<char> (code);
    }
    else if (code < 0x800)
    {
        out += static_cast<char> (0xc0 | (code >> 6));
        out += static_cast<char> (0x80 | (code & 0x3f));
    }
    else if (code < 0x10000)
    {
        out += static_cast<char> (0xe0 | (code >> 12));
        out += static_cast<char> (0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char> (0x80 | (code & 0x3f));
    }
    else
    {
        out += static_cast<char> (0xf0 | (code >> 18));
        out += static_cast<char> (0x80 | ((code >> 12) & 0x3f));
        out += static_cast<char> (0x80 | ((code >> 6) & 0x3f));
        out += static_cast<char> (0x80 | (code & 0x3f));
    }
}

void appendString (std::string& out, const juce::String& text)
{
    out += '"';

    // Decode the stored bytes leniently and re-encode every code point, so stray bytes from
    // malformed input can never make the line invalid UTF-8.
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        auto c = p.getAndAdvance();

        switch (c)
        {
            case '"':  out += "\\\""; continue;
            case '\\': out += "\\\\"; continue;
            case '\n': out += "\\n";  continue;
            case '\r': out += "\\r";  continue;
            case '\t': out += "\\t";  continue;
            case '\b': out += "\\b";  continue;
            case '\f': out += "\\f";  continue;
            default: break;
        }

        if (c < 0x20 || c == 0x7f || c == 0x2028 || c == 0x2029)
        {
            char escaped[8];
            std::snprintf (escaped, sizeof (escaped), "\\u%04x", static_cast<unsigned> (c));
            out += escaped;
            continue;
        }

        const auto code = static_cast<uint32_t> (c);
        if (code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
            c = 0xfffd;

        appendUtf8 (out, c);
    }

    out += '"';
}

void appendDouble (std::string& out, double value)
{
    if (! std::isfinite (value))
    {
        out += "null";
        return;
    }

    char text[400];
    auto result = std::to_chars (text, text + sizeof (text), value);
    std::string_view shortest (text, static_cast<size_t> (result.ptr - text));

    const auto point = shortest.find ('.');
    const auto hasNegativeExponent = shortest.find ("e-") != std::string_view::npos;
    const auto decimals = point == std::string_view::npos ? 0 : shortest.size() - point - 1;

    if (! hasNegativeExponent && decimals <= maxDecimalPlaces)
    {
        out.append (shortest);
        return;
    }

    // Tiny or over-precise values: fixed notation, rounded to the allowed places.
    std::snprintf (text, sizeof (text), "%.*f", maxDecimalPlaces, value);
    std::string fixed (text);
    while (! fixed.empty() && fixed.back() == '0')
        fixed.pop_back();
    if (! fixed.empty() && fixed.back() == '.')
        fixed.pop_back();
    if (fixed == "-0")
        fixed = "0";
    out += fixed;
}

void appendValue (std::string& out, const juce::var& value)
{
    if (value.isVoid() || value.isUndefined() || value.isMethod() || value.isBinaryData())
    {
        out += "null";
    }
    else if (value.isBool())
    {
        out += static_cast<bool> (value) ? "true" : "false";
    }
    else if (value.isInt() || value.isInt64())
    {
        out += std::to_string (static_cast<juce::int64> (value));
    }
    else if (value.isDouble())
    {
        appendDouble (out, static_cast<double> (value));
    }
    else if (value.isString())
    {
        appendString (out, value.toString());
    }
    else if (auto* array = value.getArray())
    {
        out += '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out += ',';
            appendValue (out, array->getReference (i));
        }
        out += ']';
    }
    else if (auto* object = value.getDynamicObject())
    {
        out += '{';
        bool first = true;
        for (const auto& property : object->getProperties())
        {
            if (! first)
                out += ',';
            first = false;
            appendString (out, property.name.toString());
            out += ':';
            appendValue (out, property.value);
        }
        out += '}';
    }
    else
    {
        out += "null";
    }
}
} // namespace

std::string toJsonLine (const juce::var& value)
{
    std::string out;
    out.reserve (256);
    appendValue (out, value);
    return out;
}

} // namespace quorvin
