// wovctl's results: one JSON object per command, printed as JSON (--json) or
// as "key: value" lines. An HRESULT is always an object with the code in hex
// and its name, so that scripts and people read the same thing.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <span>
#include <string>

#include "hresult_names.h"

namespace orv::wovctl {

using Json = nlohmann::ordered_json;

// {"hresult": "0x80070490", "name": "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)"}; the
// name is left out for a code that has none.
Json HResultJson(HRESULT hr);

// Whether a value is an HRESULT object made by HResultJson.
bool IsHResultJson(const Json& value);

// The failure of a named call: {"call": ..., "hresult": ..., "name": ...,
// "meaning": ...}, with "hint" when there is something to say about it here.
Json CallErrorJson(const char* call, HRESULT hr, const std::string& hint = {});
bool IsCallErrorJson(const Json& value);

// A result code of the keyword adapter: {"code": 2, "name": ..., "meaning": ...}
// (name and meaning left out for a code the table does not know).
Json ResultCodeJson(std::span<const orv::tools::ResultCodeName> table, int code);
bool IsResultCodeJson(const Json& value);

// A reading for people: milliseconds to a tenth, seconds to a millisecond.
double RoundTo(double value, int decimals);

// "key: value" lines, nested objects indented; HRESULTs, call failures and
// result codes on one line.
std::string RenderText(const Json& result);

// A command's "error" as one line for people: the call that failed with its
// HRESULT and hint, a file with the reason, or the reason alone.
std::string ErrorText(const Json& error);

} // namespace orv::wovctl
