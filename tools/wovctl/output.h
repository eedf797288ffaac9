// wovctl's results: one JSON object per command, printed as JSON (--json) or
// as "key: value" lines. An HRESULT is always an object with the code in hex
// and its name, so that scripts and people read the same thing.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <string>

namespace orv::wovctl {

using Json = nlohmann::ordered_json;

// {"hresult": "0x80070490", "name": "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"}; the
// name is left out for a code that has none.
Json HResultJson(HRESULT hr);

// Whether a value is an HRESULT object made by HResultJson.
bool IsHResultJson(const Json& value);

// The result of a call that may fail: its value, or its HRESULT object.
Json ValueOrError(HRESULT hr, const Json& value);

// The failure of a named call: {"call": ..., "hresult": ..., "name": ...}.
Json CallErrorJson(const char* call, HRESULT hr);

// "key: value" lines, nested objects indented, HRESULT objects on one line.
std::string RenderText(const Json& result);

} // namespace orv::wovctl
