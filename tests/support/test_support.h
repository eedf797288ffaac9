// Helpers shared by the tests.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <gtest/gtest.h>

#include "support/kernel_objects.h"

#include <cstdio>
#include <string>
#include <vector>

namespace orv::test {

// "0x80070490" for an HRESULT, for assertion messages.
inline std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(hr));
    return text;
}

// COM initialised for the duration of a scope.
class ComScope
{
public:
    explicit ComScope(DWORD model = COINIT_MULTITHREADED) : m_hr(::CoInitializeEx(nullptr, model)) {}
    ~ComScope()
    {
        if (SUCCEEDED(m_hr))
            ::CoUninitialize();
    }
    HRESULT hr() const { return m_hr; }

private:
    HRESULT m_hr;
};

} // namespace orv::test

// Compares HRESULTs and prints both in hex.
#define EXPECT_HR(expected, actual)                                                                \
    do {                                                                                           \
        const HRESULT orv_e_ = (expected), orv_a_ = (actual);                                      \
        EXPECT_EQ(orv_e_, orv_a_) << #actual << " returned " << ::orv::test::Hex(orv_a_)           \
                                  << ", expected " << ::orv::test::Hex(orv_e_);                    \
    } while (0)
#define ASSERT_HR(expected, actual)                                                                \
    do {                                                                                           \
        const HRESULT orv_e_ = (expected), orv_a_ = (actual);                                      \
        ASSERT_EQ(orv_e_, orv_a_) << #actual << " returned " << ::orv::test::Hex(orv_a_)           \
                                  << ", expected " << ::orv::test::Hex(orv_e_);                    \
    } while (0)
