#include "output.h"

#include "hresult_names.h"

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
    return v.dump();
}

bool IsScalarArray(const Json& v)
{
    for (const auto& e : v)
        if (e.is_structured() && !IsHResultJson(e))
            return false;
    return true;
}

void Render(const Json& object, int depth, std::string* out)
{
    const std::string indent(2 * depth, ' ');
    for (const auto& [key, value] : object.items()) {
        if (value.is_object() && !IsHResultJson(value)) {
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

Json ValueOrError(HRESULT hr, const Json& value)
{
    return SUCCEEDED(hr) ? value : HResultJson(hr);
}

Json CallErrorJson(const char* call, HRESULT hr)
{
    Json j;
    j["call"] = call;
    j.update(HResultJson(hr));
    return j;
}

std::string RenderText(const Json& result)
{
    std::string out;
    Render(result, 0, &out);
    return out;
}

} // namespace orv::wovctl
