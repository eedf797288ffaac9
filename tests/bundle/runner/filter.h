// Which cases a run takes: patterns as GoogleTest's filter has them (* any
// text, ? one character), over "PROGRAM.Suite.Case" or the program's name
// alone; a pattern that begins with '-' takes cases out again.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::runner {

bool GlobMatch(std::string_view pattern, std::string_view text);

class Filter
{
public:
    // Each argument is one pattern, or several joined by ':'; "-PATTERN"
    // excludes. No positive pattern: every case.
    explicit Filter(const std::vector<std::string>& patterns = {});

    bool Takes(const std::string& program, const std::string& testCase) const;
    // Whether a pattern that takes cases names the program itself (not one
    // of its cases): how the stress programs are asked for by name.
    bool NamesProgram(const std::string& program) const;
    bool empty() const { return m_include.empty() && m_exclude.empty(); }

private:
    std::vector<std::string> m_include, m_exclude;
};

} // namespace orv::runner
