#include "junit.h"

#include <cstdio>

#include "text.h"

namespace orv::runner {
namespace {

std::string Seconds(double s)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.3f", s);
    return text;
}

// The first line of a text, for a message attribute.
std::string FirstLine(const std::string& text)
{
    for (const std::string& line : SplitLines(text))
        if (line.find_first_not_of(" \t") != std::string::npos)
            return line;
    return {};
}

} // namespace

std::string XmlEscape(const std::string& text)
{
    std::string out;
    for (char ch : CleanUtf8(text)) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default:
            // XML 1.0 has no other control characters, not even escaped.
            if (c < 0x20 && ch != '\n' && ch != '\t' && ch != '\r')
                out += "\xEF\xBF\xBD";
            else
                out += ch;
        }
    }
    return out;
}

std::string JUnitXml(const RunReport& report)
{
    size_t tests = 0, failures = 0, skipped = 0;
    double seconds = 0;
    for (const auto& suite : report.suites) {
        seconds += suite.seconds;
        for (const auto& c : suite.cases) {
            ++tests;
            failures += c.outcome == Outcome::Failed;
            skipped += c.outcome == Outcome::Skipped;
        }
    }
    std::string x = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    x += "<testsuites name=\"" + XmlEscape(report.name) + "\" tests=\"" + std::to_string(tests) + "\" failures=\"" +
         std::to_string(failures) + "\" errors=\"0\" skipped=\"" + std::to_string(skipped) + "\" time=\"" +
         Seconds(seconds) + "\">\n";
    for (const auto& suite : report.suites) {
        size_t f = 0, s = 0;
        for (const auto& c : suite.cases) {
            f += c.outcome == Outcome::Failed;
            s += c.outcome == Outcome::Skipped;
        }
        x += "  <testsuite name=\"" + XmlEscape(suite.name) + "\" tests=\"" + std::to_string(suite.cases.size()) +
             "\" failures=\"" + std::to_string(f) + "\" errors=\"0\" skipped=\"" + std::to_string(s) + "\" time=\"" +
             Seconds(suite.seconds) + "\">\n";
        if (!report.properties.empty()) {
            x += "    <properties>\n";
            for (const auto& [name, value] : report.properties)
                x += "      <property name=\"" + XmlEscape(name) + "\" value=\"" + XmlEscape(value) + "\"/>\n";
            x += "    </properties>\n";
        }
        for (const auto& c : suite.cases) {
            // classname "program.Suite", name "Case": the parts CI systems group by.
            const size_t dot = c.name.find('.');
            const std::string className =
                suite.name + (dot == std::string::npos ? std::string() : "." + c.name.substr(0, dot));
            const std::string caseName = dot == std::string::npos ? c.name : c.name.substr(dot + 1);
            x += "    <testcase classname=\"" + XmlEscape(className) + "\" name=\"" + XmlEscape(caseName) +
                 "\" time=\"" + Seconds(c.seconds) + "\"";
            if (c.outcome == Outcome::Passed) {
                x += "/>\n";
                continue;
            }
            x += ">\n";
            if (c.outcome == Outcome::Failed)
                x += "      <failure message=\"" + XmlEscape(c.reason.empty() ? FirstLine(c.output) : c.reason) +
                     "\">" + XmlEscape(c.output) + "</failure>\n";
            else
                x += "      <skipped message=\"" + XmlEscape(c.reason) + "\"/>\n";
            x += "      <system-out>" + XmlEscape(c.output) + "</system-out>\n";
            x += "    </testcase>\n";
        }
        x += "    <system-out>" + XmlEscape(suite.output) + "</system-out>\n";
        x += "  </testsuite>\n";
    }
    x += "</testsuites>\n";
    return x;
}

} // namespace orv::runner
