#include "output.h"

#include <cmath>

namespace orv::wovctl {
namespace {

std::string Scalar(const Json& v)
{
    if (v.is_string())
        return v.get<std::string>();
    if (v.is_null())
        return "(none)";
    if (IsHResultJson(v)) {
        std::string text = v["hresult"].get<std::string>();
        if (v.contains("name"))
            text += " " + v["name"].get<std::string>();
        return text;
    }
    if (IsCallErrorJson(v)) {
        std::string text = v["call"].get<std::string>() + " failed: " + v["hresult"].get<std::string>();
        if (v.contains("name"))
            text += " " + v["name"].get<std::string>();
        // Where wovctl knows more than the code's general meaning, it says that.
        const char* said = v.contains("hint") ? "hint" : v.contains("meaning") ? "meaning" : nullptr;
        if (said)
            text += ": " + v[said].get<std::string>();
        return text;
    }
    if (IsResultCodeJson(v)) {
        std::string text = std::to_string(v["code"].get<int>());
        if (v.contains("name"))
            text += " " + v["name"].get<std::string>() + " (" + v["meaning"].get<std::string>() + ")";
        return text;
    }
    return v.dump();
}

bool IsInline(const Json& v)
{
    return IsHResultJson(v) || IsCallErrorJson(v) || IsResultCodeJson(v);
}

bool IsScalarArray(const Json& v)
{
    for (const auto& e : v)
        if (e.is_structured() && !IsInline(e))
            return false;
    return true;
}

void Render(const Json& object, int depth, std::string* out)
{
    const std::string indent(2 * depth, ' ');
    for (const auto& [key, value] : object.items()) {
        if (value.is_object() && !IsInline(value)) {
            *out += indent + key + ":\n";
            Render(value, depth + 1, out);
        } else if (value.is_array() && !IsScalarArray(value)) {
            *out += indent + key + ": " + std::to_string(value.size()) + " entries\n";
            int i = 0;
            for (const auto& e : value) {
                *out += indent + "  [" + std::to_string(i++) + "]\n";
                Render(e, depth + 2, out);
            }
        } else if (value.is_array()) {
            std::string line;
            for (const auto& e : value)
                line += (line.empty() ? "" : ", ") + Scalar(e);
            *out += indent + key + ": " + line + "\n";
        } else {
            *out += indent + key + ": " + Scalar(value) + "\n";
        }
    }
}

} // namespace

Json HResultJson(HRESULT hr)
{
    Json j;
    j["hresult"] = orv::tools::HResultHex(hr);
    const std::string name = orv::tools::HResultNameOf(hr);
    if (!name.empty())
        j["name"] = name;
    return j;
}

bool IsHResultJson(const Json& value)
{
    return value.is_object() && value.contains("hresult") && value["hresult"].is_string() &&
           value.size() <= 2 && (value.size() == 1 || value.contains("name"));
}

Json CallErrorJson(const char* call, HRESULT hr, const std::string& hint)
{
    Json j;
    j["call"] = call;
    j.update(HResultJson(hr));
    j["meaning"] = orv::tools::HResultMeaning(hr);
    if (!hint.empty())
        j["hint"] = hint;
    return j;
}

bool IsCallErrorJson(const Json& value)
{
    return value.is_object() && value.contains("call") && value["call"].is_string() && value.contains("hresult") &&
           value["hresult"].is_string();
}

Json ResultCodeJson(std::span<const orv::tools::ResultCodeName> table, int code)
{
    Json j;
    j["code"] = code;
    if (const auto* known = orv::tools::FindResultCode(table, code)) {
        j["name"] = known->name;
        j["meaning"] = known->meaning;
    }
    return j;
}

bool IsResultCodeJson(const Json& value)
{
    return value.is_object() && value.contains("code") && value["code"].is_number_integer() &&
           (value.size() == 1 || (value.size() == 3 && value.contains("name") && value.contains("meaning")));
}

double RoundTo(double value, int decimals)
{
    const double scale = std::pow(10.0, decimals);
    return std::round(value * scale) / scale;
}

std::string RenderText(const Json& result)
{
    std::string out;
    Render(result, 0, &out);
    return out;
}

std::string ErrorText(const Json& error)
{
    if (IsCallErrorJson(error) || !error.is_object())
        return Scalar(error);
    const auto text = [&](const char* key) { return error[key].is_string() ? error[key].get<std::string>() : error[key].dump(); };
    if (error.contains("file") && error.contains("reason"))
        return text("file") + ": " + text("reason");
    for (const char* key : {"reason", "usage", "exception"})
        if (error.contains(key))
            return text(key);
    std::string line;
    for (const auto& [key, value] : error.items())
        line += (line.empty() ? "" : ", ") + key + ": " + Scalar(value);
    return line;
}

} // namespace orv::wovctl
