#include "module/registrar.h"

#include <oleauto.h>

#include <cerrno>
#include <cwchar>
#include <cwctype>
#include <new>
#include <vector>

#include "common/hresult.h"
#include "module/module.h"
#include "platform/typelib_user.h"

namespace orv::module {

namespace {

const wchar_t kAppId[] = L"{51E8B3C2-6A9F-4D04-B1E7-8C3F05A2D69E}";
// The classes of the machine (below HKEY_LOCAL_MACHINE) or of the user (below
// HKEY_CURRENT_USER).
const wchar_t kClasses[] = L"Software\\Classes";

constexpr HRESULT E_BAD_SCRIPT = HRESULT_FROM_WIN32(ERROR_INVALID_DATA);

HRESULT FromWin32(LONG error)
{
    return HRESULT_FROM_WIN32(static_cast<DWORD>(error));
}

bool IsMissing(LONG error)
{
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// ---- reading --------------------------------------------------------------

struct Token
{
    std::wstring text;
    bool quoted = false;
    bool Is(const wchar_t* word) const { return !quoted && _wcsicmp(text.c_str(), word) == 0; }
};

HRESULT Expand(const std::wstring& text, const Replacement* replacements, size_t n, std::wstring* out)
{
    out->clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != L'%') {
            out->push_back(text[i]);
            continue;
        }
        const size_t end = text.find(L'%', i + 1);
        if (end == std::wstring::npos)
            return E_BAD_SCRIPT;
        if (end == i + 1) {
            out->push_back(L'%');
        } else {
            const std::wstring name = text.substr(i + 1, end - i - 1);
            const wchar_t* value = nullptr;
            for (size_t r = 0; r < n && !value; ++r)
                if (_wcsicmp(replacements[r].name, name.c_str()) == 0)
                    value = replacements[r].value;
            if (!value)
                return E_BAD_SCRIPT;
            out->append(value);
        }
        i = end;
    }
    return S_OK;
}

// Splits at white space; quoted data may hold blanks and doubled quotes.
HRESULT Tokenize(const std::wstring& text, std::vector<Token>* tokens)
{
    size_t i = 0;
    while (i < text.size()) {
        if (std::iswspace(text[i])) {
            ++i;
            continue;
        }
        Token token;
        if (text[i] == L'\'') {
            token.quoted = true;
            for (++i;; ++i) {
                if (i >= text.size())
                    return E_BAD_SCRIPT;
                if (text[i] == L'\'') {
                    if (i + 1 < text.size() && text[i + 1] == L'\'') {
                        token.text.push_back(L'\'');
                        ++i;
                        continue;
                    }
                    ++i;
                    break;
                }
                token.text.push_back(text[i]);
            }
        } else {
            while (i < text.size() && !std::iswspace(text[i]))
                token.text.push_back(text[i++]);
        }
        tokens->push_back(std::move(token));
    }
    return S_OK;
}

enum class Flag
{
    None,
    ForceRemove,
    NoRemove,
    Delete
};

struct Node
{
    Flag flag = Flag::None;
    bool isValue = false;
    std::wstring name;
    bool hasData = false;
    wchar_t type = 0;
    std::wstring data;
    DWORD number = 0;
    std::vector<Node> children;
};

struct Root
{
    HKEY hive = nullptr;
    bool classes = false; // HKCR, which per-user registration rewrites
    std::vector<Node> children;
};

class Parser
{
public:
    explicit Parser(const std::vector<Token>& tokens) : m_tokens(tokens) {}

    HRESULT ParseScript(std::vector<Root>* roots)
    {
        while (m_pos < m_tokens.size()) {
            Root root;
            if (!ParseRoot(Next(), &root))
                return E_BAD_SCRIPT;
            ORV_RETURN_IF_FAILED(ParseBlock(&root.children));
            roots->push_back(std::move(root));
        }
        return S_OK;
    }

private:
    const Token* Peek() const { return m_pos < m_tokens.size() ? &m_tokens[m_pos] : nullptr; }
    const Token* Next() { return m_pos < m_tokens.size() ? &m_tokens[m_pos++] : nullptr; }

    static bool ParseRoot(const Token* t, Root* root)
    {
        if (!t)
            return false;
        if (t->Is(L"HKCR") || t->Is(L"HKEY_CLASSES_ROOT")) {
            root->hive = HKEY_CLASSES_ROOT;
            root->classes = true;
        } else if (t->Is(L"HKCU") || t->Is(L"HKEY_CURRENT_USER")) {
            root->hive = HKEY_CURRENT_USER;
        } else if (t->Is(L"HKLM") || t->Is(L"HKEY_LOCAL_MACHINE")) {
            root->hive = HKEY_LOCAL_MACHINE;
        } else if (t->Is(L"HKU") || t->Is(L"HKEY_USERS")) {
            root->hive = HKEY_USERS;
        } else {
            return false;
        }
        return true;
    }

    // '{' keys '}'
    HRESULT ParseBlock(std::vector<Node>* nodes)
    {
        const Token* open = Next();
        if (!open || !open->Is(L"{"))
            return E_BAD_SCRIPT;
        for (;;) {
            const Token* t = Peek();
            if (!t)
                return E_BAD_SCRIPT;
            if (t->Is(L"}")) {
                ++m_pos;
                return S_OK;
            }
            Node node;
            ORV_RETURN_IF_FAILED(ParseKey(&node));
            nodes->push_back(std::move(node));
        }
    }

    HRESULT ParseKey(Node* node)
    {
        const Token* t = Next();
        if (t->Is(L"ForceRemove"))
            node->flag = Flag::ForceRemove;
        else if (t->Is(L"NoRemove"))
            node->flag = Flag::NoRemove;
        else if (t->Is(L"Delete"))
            node->flag = Flag::Delete;
        if (node->flag != Flag::None)
            t = Next();
        if (t && t->Is(L"val")) {
            node->isValue = true;
            t = Next();
        }
        if (!t || (!t->quoted && (t->text == L"{" || t->text == L"}" || t->text == L"=")))
            return E_BAD_SCRIPT;
        node->name = t->text;

        const Token* p = Peek();
        if (p && p->Is(L"=")) {
            ++m_pos;
            const Token* type = Next();
            const Token* data = Next();
            if (!type || !data || !data->quoted)
                return E_BAD_SCRIPT;
            node->hasData = true;
            if (type->Is(L"s")) {
                node->type = L's';
                node->data = data->text;
            } else if (type->Is(L"d")) {
                node->type = L'd';
                wchar_t* end = nullptr;
                // wcstoul answers a number beyond 32 bits with the largest
                // one: that would be written as a value nobody asked for.
                errno = 0;
                node->number = std::wcstoul(data->text.c_str(), &end, 0);
                if (data->text.empty() || *end != 0 || errno == ERANGE)
                    return E_BAD_SCRIPT;
            } else {
                return E_BAD_SCRIPT;
            }
        }
        if (node->isValue && !node->hasData)
            return E_BAD_SCRIPT;
        p = Peek();
        if (p && p->Is(L"{")) {
            if (node->isValue)
                return E_BAD_SCRIPT;
            ORV_RETURN_IF_FAILED(ParseBlock(&node->children));
        }
        return S_OK;
    }

    const std::vector<Token>& m_tokens;
    size_t m_pos = 0;
};

// ---- writing --------------------------------------------------------------

class Key
{
public:
    Key() = default;
    ~Key()
    {
        if (m_h)
            ::RegCloseKey(m_h);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY get() const { return m_h; }
    HKEY* put() { return &m_h; }

private:
    HKEY m_h = nullptr;
};

HRESULT SetValue(HKEY key, const wchar_t* name, const Node& node)
{
    LONG error;
    if (node.type == L's') {
        error = ::RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(node.data.c_str()),
                                 static_cast<DWORD>((node.data.size() + 1) * sizeof(wchar_t)));
    } else {
        error =
            ::RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&node.number), sizeof(node.number));
    }
    return FromWin32(error);
}

HRESULT DeleteTree(HKEY parent, const std::wstring& name)
{
    const LONG error = ::RegDeleteTreeW(parent, name.c_str());
    if (error == ERROR_SUCCESS || IsMissing(error)) {
        const LONG last = ::RegDeleteKeyW(parent, name.c_str());
        return (last == ERROR_SUCCESS || IsMissing(last)) ? S_OK : FromWin32(last);
    }
    return FromWin32(error);
}

HRESULT RegisterNodes(HKEY parent, const std::vector<Node>& nodes);

HRESULT RegisterNode(HKEY parent, const Node& node)
{
    if (node.isValue)
        return SetValue(parent, node.name.c_str(), node);
    if (node.flag == Flag::ForceRemove || node.flag == Flag::Delete)
        ORV_RETURN_IF_FAILED(DeleteTree(parent, node.name));
    if (node.flag == Flag::Delete)
        return S_OK;
    Key key;
    const LONG error = ::RegCreateKeyExW(parent, node.name.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                         KEY_READ | KEY_WRITE, nullptr, key.put(), nullptr);
    if (error != ERROR_SUCCESS)
        return FromWin32(error);
    if (node.hasData)
        ORV_RETURN_IF_FAILED(SetValue(key.get(), nullptr, node));
    return RegisterNodes(key.get(), node.children);
}

HRESULT RegisterNodes(HKEY parent, const std::vector<Node>& nodes)
{
    for (const Node& node : nodes)
        ORV_RETURN_IF_FAILED(RegisterNode(parent, node));
    return S_OK;
}

HRESULT UnregisterNodes(HKEY parent, const std::vector<Node>& nodes);

// What is already gone counts as removed.
HRESULT UnregisterNode(HKEY parent, const Node& node)
{
    if (node.isValue) {
        if (node.flag == Flag::NoRemove)
            return S_OK;
        const LONG error = ::RegDeleteValueW(parent, node.name.c_str());
        return (error == ERROR_SUCCESS || IsMissing(error)) ? S_OK : FromWin32(error);
    }
    if (node.flag == Flag::ForceRemove || node.flag == Flag::Delete)
        return DeleteTree(parent, node.name);

    Key key;
    const LONG error = ::RegOpenKeyExW(parent, node.name.c_str(), 0, KEY_READ | KEY_WRITE, key.put());
    if (IsMissing(error))
        return S_OK;
    if (error != ERROR_SUCCESS)
        return FromWin32(error);
    ORV_RETURN_IF_FAILED(UnregisterNodes(key.get(), node.children));
    if (node.flag == Flag::NoRemove)
        return S_OK;
    // A key that still has subkeys the script does not name belongs to
    // somebody else as well and stays.
    DWORD nSubKeys = 0;
    const LONG info = ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &nSubKeys, nullptr, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, nullptr);
    if (info != ERROR_SUCCESS)
        return FromWin32(info);
    if (nSubKeys != 0)
        return S_OK;
    const LONG last = ::RegDeleteKeyW(parent, node.name.c_str());
    return (last == ERROR_SUCCESS || IsMissing(last)) ? S_OK : FromWin32(last);
}

HRESULT UnregisterNodes(HKEY parent, const std::vector<Node>& nodes)
{
    for (const Node& node : nodes)
        ORV_RETURN_IF_FAILED(UnregisterNode(parent, node));
    return S_OK;
}

HRESULT RunRoot(const Root& root, bool fRegister, bool fPerUser)
{
    if (root.children.empty())
        return S_OK;
    HKEY hive = root.hive;
    Key classes;
    if (root.classes) {
        // Never through HKEY_CLASSES_ROOT itself: that merged view writes to
        // the user's classes wherever a key of the same name exists there,
        // so a key planted by the user would catch a machine-wide
        // registration (and a machine-wide unregistration would delete it
        // instead of the machine's).
        const HKEY parent = fPerUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
        LONG error;
        if (fRegister) {
            error = ::RegCreateKeyExW(parent, kClasses, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                                      nullptr, classes.put(), nullptr);
        } else {
            error = ::RegOpenKeyExW(parent, kClasses, 0, KEY_READ | KEY_WRITE, classes.put());
            if (IsMissing(error))
                return S_OK;
        }
        if (error != ERROR_SUCCESS)
            return FromWin32(error);
        hive = classes.get();
    }
    return fRegister ? RegisterNodes(hive, root.children) : UnregisterNodes(hive, root.children);
}

// ---- type library -----------------------------------------------------------

HRESULT LoadOwnTypeLibrary(std::wstring* pPath, ITypeLib** ppTypeLib)
{
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(ModuleHandle(), path, MAX_PATH);
    if (n == 0)
        return HResultFromLastError();
    if (n >= MAX_PATH)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    pPath->assign(path, n);
    return ::LoadTypeLibEx(path, REGKIND_NONE, ppTypeLib);
}

template <typename Pfn>
Pfn OleAutomationExport(const char* name)
{
    HMODULE oleaut = ::GetModuleHandleW(L"oleaut32.dll");
    return oleaut ? reinterpret_cast<Pfn>(reinterpret_cast<void*>(::GetProcAddress(oleaut, name))) : nullptr;
}

} // namespace

HRESULT RunRegistryScript(const std::wstring& text, bool fRegister, bool fPerUser, const Replacement* replacements,
                          size_t nReplacements)
{
    try {
        std::wstring expanded;
        ORV_RETURN_IF_FAILED(Expand(text, replacements, nReplacements, &expanded));
        std::vector<Token> tokens;
        ORV_RETURN_IF_FAILED(Tokenize(expanded, &tokens));
        std::vector<Root> roots;
        ORV_RETURN_IF_FAILED(Parser(tokens).ParseScript(&roots));
        for (const Root& root : roots)
            ORV_RETURN_IF_FAILED(RunRoot(root, fRegister, fPerUser));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT ModulePathForScript(HMODULE hModule, std::wstring* pPath)
{
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(hModule, path, MAX_PATH);
    if (n == 0)
        return HResultFromLastError();
    // A path that fills the whole buffer may have been cut short.
    if (n >= MAX_PATH)
        return HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
    pPath->clear();
    for (DWORD i = 0; i < n; ++i) {
        pPath->push_back(path[i]);
        if (path[i] == L'\'')
            pPath->push_back(L'\'');
    }
    return S_OK;
}

HRESULT UpdateRegistryFromResource(UINT id, bool fRegister, const Replacement* replacements,
                                   size_t nReplacements) noexcept
{
    try {
        std::wstring module;
        ORV_RETURN_IF_FAILED(ModulePathForScript(ModuleHandle(), &module));

        std::vector<Replacement> all(replacements, replacements + nReplacements);
        all.push_back({L"APPID", kAppId});
        all.push_back({L"Module", module.c_str()});
        all.push_back({L"Module_Raw", module.c_str()});

        HMODULE self = ModuleHandle();
        HRSRC resource = ::FindResourceW(self, MAKEINTRESOURCEW(id), L"REGISTRY");
        if (!resource)
            return HResultFromLastError();
        HGLOBAL loaded = ::LoadResource(self, resource);
        const DWORD size = ::SizeofResource(self, resource);
        const char* bytes = loaded ? static_cast<const char*>(::LockResource(loaded)) : nullptr;
        if (!bytes)
            return HResultFromLastError();

        std::wstring text;
        if (size != 0) {
            const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), nullptr, 0);
            if (n <= 0)
                return HResultFromLastError();
            text.resize(static_cast<size_t>(n));
            ::MultiByteToWideChar(CP_ACP, 0, bytes, static_cast<int>(size), text.data(), n);
        }
        return RunRegistryScript(text, fRegister, g_Module.PerUserRegistration(), all.data(), all.size());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RegisterTypeLibrary(bool fPerUser) noexcept
{
    try {
        std::wstring path;
        ITypeLib* typeLib = nullptr;
        ORV_RETURN_IF_FAILED(LoadOwnTypeLibrary(&path, &typeLib));
        HRESULT hr;
        auto pfnForUser =
            fPerUser ? OleAutomationExport<PFN_RegisterTypeLibForUser>("RegisterTypeLibForUser") : nullptr;
        if (pfnForUser)
            hr = pfnForUser(typeLib, path.data(), nullptr);
        else
            hr = ::RegisterTypeLib(typeLib, path.data(), nullptr);
        typeLib->Release();
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT UnregisterTypeLibrary(bool fPerUser) noexcept
{
    try {
        std::wstring path;
        ITypeLib* typeLib = nullptr;
        ORV_RETURN_IF_FAILED(LoadOwnTypeLibrary(&path, &typeLib));
        TLIBATTR* attr = nullptr;
        HRESULT hr = typeLib->GetLibAttr(&attr);
        if (SUCCEEDED(hr)) {
            auto pfnForUser =
                fPerUser ? OleAutomationExport<PFN_UnRegisterTypeLibForUser>("UnRegisterTypeLibForUser") : nullptr;
            if (pfnForUser)
                hr = pfnForUser(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
            else
                hr = ::UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
            typeLib->ReleaseTLibAttr(attr);
        }
        typeLib->Release();
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

} // namespace orv::module
