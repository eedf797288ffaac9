#include "filter.h"

namespace orv::runner {

bool GlobMatch(std::string_view pattern, std::string_view text)
{
    // Iterative matching with one point to go back to: linear in practice,
    // never exponential.
    size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

Filter::Filter(const std::vector<std::string>& patterns)
{
    for (const std::string& argument : patterns) {
        size_t start = 0;
        while (start <= argument.size()) {
            size_t end = argument.find(':', start);
            if (end == std::string::npos)
                end = argument.size();
            std::string pattern = argument.substr(start, end - start);
            if (!pattern.empty()) {
                if (pattern[0] == '-') {
                    if (pattern.size() > 1)
                        m_exclude.push_back(pattern.substr(1));
                } else {
                    m_include.push_back(pattern);
                }
            }
            start = end + 1;
        }
    }
}

bool Filter::Takes(const std::string& program, const std::string& testCase) const
{
    const std::string full = program + "." + testCase;
    auto matches = [&](const std::string& pattern) { return GlobMatch(pattern, full) || GlobMatch(pattern, program); };
    bool taken = m_include.empty();
    for (const auto& pattern : m_include)
        taken = taken || matches(pattern);
    for (const auto& pattern : m_exclude)
        taken = taken && !matches(pattern);
    return taken;
}

bool Filter::NamesProgram(const std::string& program) const
{
    for (const auto& pattern : m_include)
        if (GlobMatch(pattern, program))
            return true;
    return false;
}

} // namespace orv::runner
