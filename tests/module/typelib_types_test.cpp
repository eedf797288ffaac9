// The types that the type library declares besides the interfaces, read back
// as a client's tools read them: the packed format record tWAVEFORMATEX and
// the eKwsProvider enum, in the DLL's type library resource and in the .tlb
// file of the client kit, against the C declarations of the generated header.
#include <windows.h>
#include <oleauto.h>

#include <cstddef>
#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "support/test_files.h"
#include "support/test_support.h"

namespace {

std::wstring DllPath()
{
    WCHAR self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path(self);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"OrvWovApi.dll";
}

std::wstring TlbPath()
{
    return orv::test::TestFilePath(orv::test::TestFile::TypeLibrary);
}

// The type info of the library's type with this name, or null.
ITypeInfo* TypeNamed(ITypeLib* lib, const wchar_t* wanted)
{
    for (UINT i = 0; i < lib->GetTypeInfoCount(); ++i) {
        BSTR name = nullptr;
        if (FAILED(lib->GetDocumentation(static_cast<INT>(i), &name, nullptr, nullptr, nullptr)))
            continue;
        const bool match = name && std::wstring(name) == wanted;
        ::SysFreeString(name);
        ITypeInfo* info = nullptr;
        if (match && SUCCEEDED(lib->GetTypeInfo(i, &info)))
            return info;
    }
    return nullptr;
}

std::wstring MemberName(ITypeInfo* info, MEMBERID id)
{
    BSTR name = nullptr;
    UINT count = 0;
    if (FAILED(info->GetNames(id, &name, 1, &count)) || count != 1)
        return L"";
    std::wstring text = name;
    ::SysFreeString(name);
    return text;
}

class TypeLibraryTypes : public ::testing::TestWithParam<bool>
{
protected:
    void SetUp() override
    {
        ASSERT_HR(S_OK, m_com.hr());
        const std::wstring path = GetParam() ? DllPath() : TlbPath();
        ASSERT_HR(S_OK, ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, &m_lib));
    }
    void TearDown() override
    {
        if (m_lib)
            m_lib->Release();
    }

    orv::test::ComScope m_com;
    ITypeLib* m_lib = nullptr;
};

struct Field
{
    const wchar_t* name;
    LONG offset;
    VARTYPE vt;
    VARTYPE pointee; // for VT_PTR
};

TEST_P(TypeLibraryTypes, TheFormatRecordIsPackedAsInTheHeader)
{
    const Field fields[] = {
        {L"wFormatTag", offsetof(OrvWaveFormatEx, wFormatTag), VT_UI2, VT_EMPTY},
        {L"nChannels", offsetof(OrvWaveFormatEx, nChannels), VT_UI2, VT_EMPTY},
        {L"nSamplesPerSec", offsetof(OrvWaveFormatEx, nSamplesPerSec), VT_UI4, VT_EMPTY},
        {L"nAvgBytesPerSec", offsetof(OrvWaveFormatEx, nAvgBytesPerSec), VT_UI4, VT_EMPTY},
        {L"nBlockAlign", offsetof(OrvWaveFormatEx, nBlockAlign), VT_UI2, VT_EMPTY},
        {L"wBitsPerSample", offsetof(OrvWaveFormatEx, wBitsPerSample), VT_UI2, VT_EMPTY},
        {L"cbSize", offsetof(OrvWaveFormatEx, cbSize), VT_UI2, VT_EMPTY},
        {L"pExtraBytes", offsetof(OrvWaveFormatEx, pExtraBytes), VT_PTR, VT_UI1},
    };
    // The header's declaration itself: 26 bytes, the pointer at 18.
    static_assert(sizeof(OrvWaveFormatEx) == 26);
    static_assert(offsetof(OrvWaveFormatEx, pExtraBytes) == 18);
    const LONG expectedOffsets[] = {0, 2, 4, 8, 12, 14, 16, 18};

    ITypeInfo* record = TypeNamed(m_lib, L"tWAVEFORMATEX");
    ASSERT_NE(nullptr, record);
    TYPEATTR* attr = nullptr;
    ASSERT_HR(S_OK, record->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_RECORD, attr->typekind);
    EXPECT_EQ(26u, attr->cbSizeInstance);
    EXPECT_EQ(1, attr->cbAlignment);
    ASSERT_EQ(8, attr->cVars);
    for (UINT i = 0; i < attr->cVars; ++i) {
        SCOPED_TRACE(i);
        VARDESC* var = nullptr;
        ASSERT_HR(S_OK, record->GetVarDesc(i, &var));
        EXPECT_EQ(fields[i].name, MemberName(record, var->memid));
        EXPECT_EQ(VAR_PERINSTANCE, var->varkind);
        EXPECT_EQ(expectedOffsets[i], var->oInst);
        EXPECT_EQ(fields[i].offset, var->oInst) << "the header disagrees";
        EXPECT_EQ(fields[i].vt, var->elemdescVar.tdesc.vt);
        if (fields[i].vt == VT_PTR) {
            ASSERT_NE(nullptr, var->elemdescVar.tdesc.lptdesc);
            EXPECT_EQ(fields[i].pointee, var->elemdescVar.tdesc.lptdesc->vt);
        }
        record->ReleaseVarDesc(var);
    }
    record->ReleaseTypeAttr(attr);
    record->Release();
}

TEST_P(TypeLibraryTypes, TheProviderEnumHasItsThreeValues)
{
    static_assert(sizeof(eKwsProvider) == 4);
    const std::pair<const wchar_t*, LONG> values[] = {
        {L"eKwsProvider_Unknown", eKwsProvider_Unknown},
        {L"eKwsProvider_Cyberon", eKwsProvider_Cyberon},
        {L"eKwsProvider_Sensory", eKwsProvider_Sensory},
    };
    const LONG expected[] = {0, 1, 2};
    ITypeInfo* type = TypeNamed(m_lib, L"eKwsProvider");
    ASSERT_NE(nullptr, type);
    TYPEATTR* attr = nullptr;
    ASSERT_HR(S_OK, type->GetTypeAttr(&attr));
    EXPECT_EQ(TKIND_ENUM, attr->typekind);
    EXPECT_EQ(4u, attr->cbSizeInstance);
    ASSERT_EQ(3, attr->cVars);
    for (UINT i = 0; i < attr->cVars; ++i) {
        SCOPED_TRACE(i);
        VARDESC* var = nullptr;
        ASSERT_HR(S_OK, type->GetVarDesc(i, &var));
        EXPECT_EQ(values[i].first, MemberName(type, var->memid));
        ASSERT_EQ(VAR_CONST, var->varkind);
        ASSERT_NE(nullptr, var->lpvarValue);
        VARIANT value;
        ::VariantInit(&value);
        ASSERT_HR(S_OK, ::VariantChangeType(&value, var->lpvarValue, 0, VT_I4));
        EXPECT_EQ(expected[i], V_I4(&value));
        EXPECT_EQ(values[i].second, V_I4(&value)) << "the header disagrees";
        type->ReleaseVarDesc(var);
    }
    type->ReleaseTypeAttr(attr);
    type->Release();
}

INSTANTIATE_TEST_SUITE_P(Library, TypeLibraryTypes, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Resource" : "KitFile"); });

} // namespace
