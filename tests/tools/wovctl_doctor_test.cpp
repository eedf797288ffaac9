// `wovctl doctor` on the virtual codec, run in this process, with the capture
// library placed under Program Files for each case: a machine broken at
// each link of the chain is named by exactly that link, with its row's exit
// code and advice; every capture endpoint is reported with why it was or was
// not chosen; the machine stays as it was; --report and --listen. Doctor
// checks what the registry serves, so where OrvWovApi and the virtual codec
// are registered (the build's prefix) the cases take the process's own
// installation of both back; where nothing is registered, the cases that
// need a link the registry makes (every link passing, a registration broken
// on purpose) skip with the reason.
#include "capture.h"
#include "capture_library.h"
#include "commands.h"
#include "doctor.h"
#include "exit_codes.h"
#include "files.h"
#include "odd_machines.h"
#include "orv_version.h"
#include "platform/components.h"
#include "platform/ks_audio.h"
#include "support/in_process.h"
#include "support/platform.h"
#include "vcodec_fixture.h"
#include "wav.h"
#include "wovctl_runner.h"

#include <functional>
#include <memory>
#include <optional>

using namespace orv::wovctl;
using namespace orv::test;

namespace {

constexpr wchar_t kDllClass[] = L"{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}";
constexpr wchar_t kApoClass[] = L"{5A3C7E19-B2D4-4F61-8C0E-93A7D1F54B28}";
constexpr wchar_t kServiceClass[] = L"{E4B82D17-6C3A-4F95-A1D8-2C5E07B9F3A6}";

// Something broken on the machine for one case, mended again at its end.
class Breakage
{
public:
    // Cases hold a breakage as unique_ptr<Breakage>, so the mending runs through this virtual
    // destructor. Without it the derived destructor would not be reached and the machine would
    // stay broken for the rows that follow.
    virtual ~Breakage() = default;
};

// A class registration taken away: the key is kept aside and put back.
class ClassAside final : public Breakage
{
public:
    // Copies the key to its sibling with the .doctor-test suffix first and deletes the original
    // last, so the registration exists in at least one place at each step. It writes under
    // HKEY_LOCAL_MACHINE, so the process needs the right to do that.
    explicit ClassAside(const wchar_t* clsid)
        : m_key(std::wstring(L"Software\\Classes\\CLSID\\") + clsid), m_aside(m_key + L".doctor-test")
    {
        HKEY from = nullptr, to = nullptr;
        EXPECT_EQ(ERROR_SUCCESS, ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, KEY_READ, &from));
        EXPECT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_aside.c_str(), 0, nullptr, 0,
                                                   KEY_ALL_ACCESS, nullptr, &to, nullptr));
        // With no subkey named, this copies the values and subkeys below the open key,
        // InprocServer32 among them.
        EXPECT_EQ(ERROR_SUCCESS, ::RegCopyTreeW(from, nullptr, to));
        ::RegCloseKey(from);
        ::RegCloseKey(to);
        // Given a subkey name, RegDeleteTreeW removes the key itself as well as what is below it,
        // so a lookup finds no class at all rather than an empty one.
        EXPECT_EQ(ERROR_SUCCESS, ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_key.c_str()));
    }
    // The same copy in the other direction. The original key has to be created again, since the
    // constructor deleted it, and the copy kept aside goes last, once its contents are back in
    // place.
    ~ClassAside() override
    {
        HKEY from = nullptr, to = nullptr;
        ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, m_aside.c_str(), 0, KEY_READ, &from);
        ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, m_key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &to, nullptr);
        EXPECT_EQ(ERROR_SUCCESS, ::RegCopyTreeW(from, nullptr, to));
        ::RegCloseKey(from);
        ::RegCloseKey(to);
        ::RegDeleteTreeW(HKEY_LOCAL_MACHINE, m_aside.c_str());
    }

private:
    // m_aside is initialised from m_key, so m_key must stay declared first: members are
    // initialised in the order of declaration.
    std::wstring m_key, m_aside;
};

// The DLL's registration naming a file that is not there.
class ServerMoved final : public Breakage
{
public:
    // Rewrites the default value of InprocServer32, where COM finds the path of an in-process
    // server, and leaves the class key itself alone. That makes it a different fault from
    // ClassAside(kDllClass): the class is still registered, so the expected answer is dll_file
    // with 20 and not dll_registration with 19.
    ServerMoved() : m_key(std::wstring(L"Software\\Classes\\CLSID\\") + kDllClass + L"\\InprocServer32")
    {
        wchar_t path[MAX_PATH];
        // RegGetValueW takes and returns the size in bytes, not characters: 260 characters of two
        // bytes make 520.
        DWORD size = sizeof(path);
        EXPECT_EQ(ERROR_SUCCESS, ::RegGetValueW(HKEY_LOCAL_MACHINE, m_key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr,
                                                path, &size));
        // The old path must be kept before Set overwrites it, as the destructor writes this string
        // back.
        m_path = path;
        Set(L"C:\\Program Files\\Orvane\\moved away\\OrvWovApi.dll");
    }
    ~ServerMoved() override { Set(m_path); }

private:
    void Set(const std::wstring& path)
    {
        // The size of a REG_SZ value is in bytes and counts the terminating null, hence size() + 1
        // characters times the width of wchar_t.
        EXPECT_EQ(ERROR_SUCCESS,
                  ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, m_key.c_str(), nullptr, REG_SZ, path.c_str(),
                                    static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))));
    }
    std::wstring m_key, m_path;
};

// The capture library moved out of the driver package's folder and back.
class LibraryAway final : public Breakage
{
public:
    // Renames the file within its folder, so nothing is copied and the name looked for is simply
    // gone. The Doctor fixture must have placed the library already, and the object must be
    // destroyed before TearDown, which removes the library under its usual name.
    LibraryAway() : m_path(DriverPackageFolder() + L"\\VoxCapLib64.dll"), m_away(m_path + L".away")
    {
        EXPECT_TRUE(::MoveFileW(m_path.c_str(), m_away.c_str())) << ::GetLastError();
    }
    ~LibraryAway() override { EXPECT_TRUE(::MoveFileW(m_away.c_str(), m_path.c_str())) << ::GetLastError(); }

private:
    // Declared before m_away, whose initialiser reads it.
    std::wstring m_path;
    std::wstring m_away;
};

// The name "mic" is relied on elsewhere: the table below changes the device by ids such as
// {2}.\\?\VCODEC#mic#WAVE, and the tests ask for EndpointIdFor("mic"). Nothing reaches the virtual
// codec until Load() is called on the result, so a caller can alter the machine first.
MachineBuilder Laptop(vcodec::MicOptions options = {})
{
    MachineBuilder m;
    m.AddKeywordMicrophone("mic", options);
    m.AddRenderEndpoint();
    return m;
}

class Doctor : public WovctlOnVirtualCodec
{
protected:
    // The choice between the registry and the process's own installation is made before the base
    // class sets up the virtual codec. Where the registry does not serve both components,
    // m_registryOnly stays empty and the process's own installation is left as it is.
    void SetUp() override
    {
        if (Registered())
            m_registryOnly.emplace();
        WovctlOnVirtualCodec::SetUp();
        m_library.Library(CaptureLibrary::Complete, DriverPackageFolder());
        ORV_SKIP_IF_REFUSED(m_library);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse order: the library goes before the base class takes its part
        // down. Remove() answers with a text that is empty on success, so a failure shows its
        // reason in the test's output.
        EXPECT_EQ("", m_library.Remove()) << "the capture library placed for the case";
        WovctlOnVirtualCodec::TearDown();
    }

    // Whether the registry serves OrvWovApi and the virtual codec's classes.
    static bool Registered()
    {
        // Windows registers MMDeviceEnumerator of itself, so finding that class proves nothing
        // about the virtual codec. The second check therefore asks which DLL serves it.
        return ClassRegistered(CLSID_OrvWovApi) && ClassRegisteredTo(CLSID_MMDeviceEnumerator, L"OrvVirtualCodec.dll");
    }
    static constexpr char kNeedsRegistry[] =
        "doctor checks the registrations of OrvWovApi and of the driver package's components, and OrvWovApi and "
        "the virtual codec are not registered here";

    // The default argument is evaluated at each call, so a run without options gets fresh ones and
    // inherits nothing from an earlier run.
    CommandResult RunDoctor(Options o = Make(Command::Doctor)) { return RunCommand(o, nullptr); }

    // Returns a reference into r, good only while r lives and is not assigned a new result.
    // Looking links up by key keeps the tests independent of their position, and a missing key
    // throws with its name, which gtest reports as a failure of the case.
    static const Json& LinkOf(const CommandResult& r, const std::string& key)
    {
        for (const auto& l : r.result["links"])
            if (l["link"] == key)
                return l;
        throw std::out_of_range(key);
    }

    // Outlives TearDown: gtest makes a new fixture object for each test, and this is released when
    // that object is destroyed. Being declared before m_library, it is also destroyed after it.
    std::optional<RegistryOnly> m_registryOnly;
    CaptureLibraryPlacement m_library;
};

// One fault and the answer expected for it. The machine and the breakage are functions, not
// objects, because building the table must not touch the registry or the disk: a ClassAside made
// here would break the machine for the rows before it too.
struct BrokenRow
{
    const char* broken;
    std::function<MachineBuilder()> machine;
    std::function<std::unique_ptr<Breakage>()> breakIt;
    const char* link;
    int exitCode;
    const char* advice; // a part of the link's advice
    // Left false for faults that lie in the machine's description or in a file, so those rows run
    // even where nothing is registered.
    bool breaksARegistration = false; // breakIt changes the machine's class registrations
};

// The rows follow the order of the exit codes, 10 to 20, with a last row that has two faults at
// once. A new link needs a row here to be covered, since the test goes through this table and not
// through DoctorLinks().
std::vector<BrokenRow> BrokenMachines()
{
    // An empty pointer, for rows whose fault is already in the description; destroying it does
    // nothing.
    auto none = [] { return std::unique_ptr<Breakage>(); };
    auto laptop = [] { return Laptop(); };
    return {
        {"no capture endpoint",
         [] {
             MachineBuilder m;
             m.AddRenderEndpoint();
             return m;
         },
         none, "capture_endpoint", 10, "connect a microphone"},
        {"the microphone disabled", [] { return Laptop(vcodec::MicOptions{.state = "disabled"}); }, none,
         "capture_endpoint", 10, "enable it"},
        {"the microphone unplugged", [] { return Laptop(vcodec::MicOptions{.state = "unplugged"}); }, none,
         "capture_endpoint", 10, "plug the microphone in"},
        {"a headset's microphone only",
         [] {
             MachineBuilder m;
             m.AddHeadset("headset", true);
             return m;
         },
         none, "capture_endpoint", 10, "binds only microphones"},
        {"a topology that leads nowhere",
         [] {
             // The links run from jack to volume and from volume to mute, and stop there. With no
             // link onward from mute, a walk from the jack does not reach the capture pin on the
             // other filter.
             MachineBuilder m = Laptop();
             m.Device("{2}.\\\\?\\VCODEC#mic#TOPOLOGY")["links"] =
                 MachineBuilder::Links({{"jack", "volume"}, {"volume", "mute"}});
             return m;
         },
         none, "topology", 11, "reinstall or update the codec's audio driver"},
        {"no detector pin",
         [] {
             // AddMicrophone where Laptop() uses AddKeywordMicrophone: an ordinary active
             // microphone, so the endpoint and topology links still hold and the missing pin is
             // the first fault.
             MachineBuilder m;
             m.AddMicrophone("mic");
             return m;
         },
         none, "detector_pin", 12, "no keyword-spotting hardware"},
        {"the detector pin on another filter",
         [] {
             // The detector pin exists and has the maker's subtype, but it is added to the
             // topology device instead of the wave device that has the capture pin. The
             // connector's number and the detector's "pin" must agree, both 2 here.
             MachineBuilder m;
             auto mic = m.AddMicrophone("mic");
             auto& topology = m.Device(mic.topology);
             topology["parts"].push_back(
                 MachineBuilder::Connector("keyword", 2, "software_io", "out", "orv_keyword_detector", "Keyword"));
             topology["detector"] = {{"pin", 2}};
             return m;
         },
         none, "detector_pin", 12, "another filter than the capture pin"},
        {"a detector of the standard category only",
         [] {
             // The pin stays where it was and loses only the maker's subtype,
             // orv_keyword_detector, for the standard one. This checks that the category counts
             // and not merely the presence of a detector pin.
             MachineBuilder m = Laptop();
             PartOf(m, "{2}.\\\\?\\VCODEC#mic#WAVE", "keyword")["subtype"] = "keyword_detector";
             return m;
         },
         none, "detector_pin", 12, "whose filter carries the maker's detector pin"},
        {"the detector's probe failing",
         [] {
             // The pin itself is untouched, so detector_pin passes with 12 ruled out, and the
             // fault shows one link later, at sound_detector with 13.
             MachineBuilder m = Laptop();
             m.Device("{2}.\\\\?\\VCODEC#mic#WAVE")["detector"]["probeFails"] = true;
             return m;
         },
         none, "sound_detector", 13, "does not answer the maker's detector properties"},
        {"the supported patterns failing",
         [] {
             // 0x80070032 is the HRESULT form of the Win32 error ERROR_NOT_SUPPORTED (50).
             MachineBuilder m = Laptop();
             m.Device("{2}.\\\\?\\VCODEC#mic#WAVE")["detector"]["supportedPatternsResult"] = "0x80070032";
             return m;
         },
         none, "sound_detector", 13, "does not answer the sound-detector properties"},
        {"two pattern types, which the DLL has no room for",
         [] {
             // The first type is the adapter's own, so a check that looked at the first alone
             // would pass. The second makes the list too long.
             MachineBuilder m = Laptop();
             m.Device("{2}.\\\\?\\VCODEC#mic#WAVE")["detector"]["patternTypes"] = {
                 VC_ADAPTER_CLSID_STRING, "{0B6C3F04-51E2-4B8D-9A17-3C5D7E9F1A20}"};
             return m;
         },
         none, "sound_detector", 13, "pattern type alone"},
        {"no adapter CLSID",
         [] {
             // An empty list, not a failing property: the detector still answers, so
             // sound_detector holds, and it is the next link, adapter_clsid, that has no type to
             // read.
             MachineBuilder m = Laptop();
             m.Device("{2}.\\\\?\\VCODEC#mic#WAVE")["detector"]["patternTypes"] = nlohmann::json::array();
             return m;
         },
         none, "adapter_clsid", 14, "first supported pattern type"},
        {"the adapter not registered",
         [] { return Laptop(vcodec::MicOptions{.patternType = "{0B6C3F04-51E2-4B8D-9A17-3C5D7E9F1A20}"}); }, none,
         "keyword_adapter", 15, "install the driver package's keyword adapter"},
        {"no speech APO", laptop, [] { return std::unique_ptr<Breakage>(new ClassAside(kApoClass)); }, "speech_apo", 16,
         "install the driver package's speech APO", true},
        {"no endpoint property service", laptop,
         [] { return std::unique_ptr<Breakage>(new ClassAside(kServiceClass)); }, "endpoint_property_service", 17,
         "endpoint property service", true},
        {"no capture library", laptop, [] { return std::unique_ptr<Breakage>(new LibraryAway()); }, "capture_library",
         18, "Orvane\\Audio\\HDA"},
        {"the DLL not registered", laptop, [] { return std::unique_ptr<Breakage>(new ClassAside(kDllClass)); },
         "dll_registration", 19, "wovctl register", true},
        {"the registered DLL file missing", laptop, [] { return std::unique_ptr<Breakage>(new ServerMoved()); },
         "dll_file", 20, "register it where it is now", true},
        {"no detector pin and the DLL not registered: the first link in the DLL's order",
         [] {
             // Two links are broken here, detector_pin (12) and dll_registration (19). The answer
             // must be 12: looking at the registrations first would give 19 and send the user to
             // wovctl register, which cannot supply a missing pin.
             MachineBuilder m;
             m.AddMicrophone("mic");
             return m;
         },
         [] { return std::unique_ptr<Breakage>(new ClassAside(kDllClass)); }, "detector_pin", 12,
         "no keyword-spotting hardware", true},
    };
}

TEST_F(Doctor, AHealthyMachinePassesEveryLink)
{
    ORV_SKIP_UNLESS_REGISTERED(Registered(), kNeedsRegistry);
    ASSERT_HR(S_OK, Laptop().Load());
    const CommandResult r = RunDoctor();
    EXPECT_EQ(kExitOk, r.exitCode) << r.result.dump(2);
    EXPECT_TRUE(r.result["first_failure"].is_null());
    // An absent params_changed_event is no failure, so it is the one link allowed a status other
    // than "ok" while the exit code stays kExitOk.
    for (const auto& l : r.result["links"])
        EXPECT_TRUE(l["status"] == "ok" || (l["link"] == "params_changed_event" && l["status"] == "absent"))
            << l.dump(2);
    EXPECT_EQ(MachineBuilder::EndpointIdFor("mic"), r.result["chosen_endpoint"]);
    const Json& dll = LinkOf(r, "dll")["found"];
    EXPECT_EQ(true, dll["supported"]);
    EXPECT_EQ(MachineBuilder::EndpointIdFor("mic"), dll["endpoint_id"]);
    EXPECT_EQ("Cyberon", dll["engine_provider"]);
    EXPECT_EQ(1, dll["settings"]["default_keyword"]) << dll.dump(2);
    EXPECT_EQ(VC_ADAPTER_CLSID_STRING, LinkOf(r, "adapter_clsid")["found"]["clsid"]);
    const Json& adapter = LinkOf(r, "keyword_adapter")["found"];
    EXPECT_EQ(true, adapter["registered"]);
    EXPECT_EQ("Both", adapter["threading_model"]);
    EXPECT_EQ(Json::array({1}), adapter["keyword_ids"]);
    EXPECT_EQ(ORV_VERSION_STRING, LinkOf(r, "dll_file")["found"]["version"]) << LinkOf(r, "dll_file").dump(2);
    const Json& library = LinkOf(r, "capture_library")["found"];
    EXPECT_NE(std::string::npos, library["file"].get<std::string>().find("Orvane\\Audio\\HDA\\VoxCapLib64.dll"))
        << library.dump(2);
    // The text names every link and what was found.
    for (const auto& link : DoctorLinks())
        EXPECT_NE(std::string::npos, r.text.find(link.key)) << r.text;
    EXPECT_NE(std::string::npos, r.text.find("every link holds")) << r.text;
    EXPECT_EQ("absent", LinkOf(r, "params_changed_event")["status"]);

    // While a process publishes the parameters-changed event, it is found.
    ASSERT_HR(S_OK, ::VcCreateParamsChangedEvent());
    // Must run between the create and the close: the event is there for doctor to find only while
    // this process holds it.
    const CommandResult published = RunDoctor();
    ::VcCloseParamsChangedEvent();
    EXPECT_EQ("ok", LinkOf(published, "params_changed_event")["status"]) << published.text;
}

// The order in each row matters: load the description, break the machine, run doctor, mend, then
// compare. Links after the named one are not checked, since one fault may well bring others down
// with it.
TEST_F(Doctor, AMachineBrokenAtOneLinkIsNamedByThatLink)
{
    // Where nothing is registered, the links before the registrations' own
    // fail as they fail anywhere; the rows that break a registration skip.
    for (const auto& row : BrokenMachines()) {
        SCOPED_TRACE(row.broken);
        if (row.breaksARegistration && !Registered()) {
            // Printed and passed over instead of skipped: a gtest skip returns from the whole
            // test, and the remaining rows would not run.
            std::printf("not run: %s: %s\n", row.broken, kNeedsRegistry);
            continue;
        }
        ASSERT_HR(S_OK, row.machine().Load());
        // Declared outside the block so that the result outlives the breakage.
        CommandResult r;
        {
            // Held by a name because a temporary would be destroyed at the end of the statement,
            // mending the machine before doctor runs. The block then mends it before the
            // expectations, so a failed check cannot leave it broken.
            const auto broken = row.breakIt();
            r = RunDoctor();
        }
        EXPECT_EQ(row.exitCode, r.exitCode) << r.text;
        EXPECT_EQ(row.exitCode, r.result["exit_code"]);
        EXPECT_EQ(row.link, r.result["first_failure"]) << r.text;
        // True until the named link is met. Links passed while it is true must hold, which proves
        // that the named one is the first failure in order; if it is still true after the loop,
        // the link was not in the list at all.
        bool before = true;
        for (const auto& l : r.result["links"]) {
            if (l["link"] == row.link) {
                before = false;
                EXPECT_EQ("failed", l["status"]);
                EXPECT_TRUE(l.contains("problem")) << l.dump(2);
                // value() gives an empty string when there is no advice, so a missing one fails
                // this check with the link printed, and does not throw.
                EXPECT_NE(std::string::npos, l.value("advice", "").find(row.advice)) << l.dump(2);
            } else if (before) {
                // The event exists only while a process publishes it.
                EXPECT_TRUE(l["status"] == "ok" || (l["link"] == "params_changed_event" && l["status"] == "absent"))
                    << l.dump(2);
            }
        }
        EXPECT_FALSE(before) << "no link " << row.link;
        // The table of the README: the row's code is the link's own.
        for (const auto& link : DoctorLinks()) {
            // row.link is a plain character pointer, so one side is made a std::string to compare
            // the characters and not the addresses.
            if (row.link == std::string(link.key)) {
                EXPECT_EQ(link.exitCode, row.exitCode);
            }
        }
    }
}

TEST_F(Doctor, EveryCaptureEndpointIsReportedWithWhyItWasOrWasNotChosen)
{
    Load("usb-headset.json");
    CommandResult r = RunDoctor();
    // Asserted and not merely expected, because the lines below index both elements.
    ASSERT_EQ(2u, r.result["endpoints"].size()) << r.result.dump(2);
    EXPECT_EQ(false, r.result["endpoints"][0]["chosen"]);
    EXPECT_NE(std::string::npos, r.result["endpoints"][0]["why"].get<std::string>().find("form factor headset"))
        << r.result["endpoints"][0].dump(2);
    EXPECT_EQ(true, r.result["endpoints"][1]["chosen"]);
    EXPECT_EQ(orv::tools::Utf8(kLaptopMic), r.result["chosen_endpoint"]);
    // One entry per filter passed: in at the microphone jack and out by the bridge of the first,
    // then the streaming pin of the second.
    const Json& path = r.result["endpoints"][1]["topology"]["path"];
    ASSERT_EQ(2u, path.size()) << path.dump(2);
    EXPECT_EQ("Microphone", path[0]["entered_at"]["name"]);
    EXPECT_EQ("Topology Bridge", path[0]["left_by"]["name"]);
    EXPECT_EQ("Capture", path[1]["streaming_pin"]["name"]);
    EXPECT_EQ(2, r.result["endpoints"][1]["detector_pin"]["pin"]);
    EXPECT_EQ("{3C71F0B2-8E46-4A95-9D2B-61E4C8A07F53}",
              r.result["endpoints"][1]["detector_pin"]["category"]["guid"]);

    Load("two-detectors.json");
    r = RunDoctor();
    ASSERT_EQ(2u, r.result["endpoints"].size());
    EXPECT_EQ(true, r.result["endpoints"][0]["chosen"]);
    // Nothing is wrong with the second microphone; it loses by order alone, and the reason given
    // has to say so.
    EXPECT_NE(std::string::npos, r.result["endpoints"][1]["why"].get<std::string>().find("comes first"))
        << r.result["endpoints"][1].dump(2);

    // Depends on the first entry of OddMachines() being a machine whose first endpoint fails the
    // probe and whose second is "rear". Reordering that list breaks this case.
    ASSERT_HR(S_OK, OddMachines()[0].build().Load());
    r = RunDoctor();
    EXPECT_EQ(false, r.result["endpoints"][0]["chosen"]);
    EXPECT_NE(std::string::npos, r.result["endpoints"][0]["why"].get<std::string>().find("probe"))
        << r.result["endpoints"][0].dump(2);
    EXPECT_EQ(true, r.result["endpoints"][1]["chosen"]);
    EXPECT_EQ(MachineBuilder::EndpointIdFor("rear"), r.result["chosen_endpoint"]);

    // The disabled microphone is put first to show that it is still listed, with its state, but
    // does not win by coming first.
    MachineBuilder m;
    m.AddKeywordMicrophone("off", vcodec::MicOptions{.state = "disabled"});
    m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, m.Load());
    r = RunDoctor();
    ASSERT_EQ(2u, r.result["endpoints"].size());
    EXPECT_EQ("disabled", r.result["endpoints"][0]["state"]);
    EXPECT_NE(std::string::npos, r.result["endpoints"][0]["why"].get<std::string>().find("not active"));
    EXPECT_EQ(true, r.result["endpoints"][1]["chosen"]);
}

TEST_F(Doctor, ItChangesNothingOnTheMachine)
{
    ORV_SKIP_UNLESS_REGISTERED(Registered(), kNeedsRegistry);
    ASSERT_HR(S_OK, Laptop().Load());
    ::VcClearLogs();
    // Taken after the machine is loaded and before doctor runs, so that a difference from the
    // later snapshot can come only from doctor.
    VcAdapterState before{};
    ASSERT_HR(S_OK, ::VcGetAdapterState(&before));
    const CommandResult r = RunDoctor();
    ASSERT_EQ(kExitOk, r.exitCode) << r.text;
    // Every property SET is the DLL's own event, handed to the driver when
    // the object was made and taken back when it went.
    UINT32 gets = 0;
    for (UINT32 i = 0; i < ::VcKsRequestCount(); ++i) {
        VcKsRequest q{};
        ASSERT_HR(S_OK, ::VcGetKsRequest(i, &q));
        // A request without the SET flag is counted as a read and needs no further check; what
        // remains must be one of the two event properties.
        if ((q.Flags & KSPROPERTY_TYPE_SET) == 0) {
            ++gets;
            continue;
        }
        EXPECT_TRUE(IsEqualGUID(q.Set, KSPROPSETID_OrvWovDetector) &&
                    (q.Id == KSPROPERTY_ORVWOV_REGISTER_EVENT || q.Id == KSPROPERTY_ORVWOV_UNREGISTER_EVENT))
            << "request " << i << " sets property " << q.Id;
    }
    // A lower bound, which also keeps the loop above from passing on an empty log.
    EXPECT_LE(3u, gets) << "the probe, the supported patterns, the audio engines";
    VcDetectorState state{};
    ASSERT_HR(S_OK, ::VcGetDetectorState(nullptr, &state));
    EXPECT_FALSE(state.fArmed);
    EXPECT_EQ(0u, state.nPatternLoads);
    // Each count may be any number, but they must match: an event left registered would be a
    // change that outlasts the run.
    EXPECT_EQ(state.nEventRegistrations, state.nEventUnregistrations);
    EXPECT_EQ(0u, ::VcCountCalls("IAudioClient", "Initialize"));
    EXPECT_EQ(0u, ::VcCountCalls("IAudioClient", "Start"));
    for (UINT32 i = 0; i < ::VcAdapterCallCount(); ++i) {
        VcAdapterCall c{};
        ASSERT_HR(S_OK, ::VcGetAdapterCall(i, &c));
        const std::string method = c.pszMethod;
        // Matched as prefixes, so a method such as SetX is caught without being listed by its full
        // name.
        for (const char* changing : {"Set", "Delete", "Reset", "Switch", "Compute", "Verify"})
            EXPECT_FALSE(method.starts_with(changing)) << method;
    }
    VcAdapterState after{};
    ASSERT_HR(S_OK, ::VcGetAdapterState(&after));
    // Compares the whole struct byte for byte, so a field added to VcAdapterState is covered
    // without a change here.
    EXPECT_EQ(0, std::memcmp(&before, &after, sizeof(before)));
    EXPECT_EQ(0, ::VcLiveObjects());
    EXPECT_FALSE(r.result.contains("report"));
}

TEST_F(Doctor, TheReportFileHoldsWhatJsonPrints)
{
    ORV_SKIP_UNLESS_REGISTERED(Registered(), kNeedsRegistry);
    ASSERT_HR(S_OK, Laptop().Load());
    Options o = Make(Command::Doctor);
    // Options hold paths as UTF-8, while the Windows calls take wide strings; hence Utf8 here and
    // Wide wherever the file is opened or deleted.
    o.report = orv::tools::Utf8(TempPath(L"report.json").c_str());
    const CommandResult r = RunDoctor(o);
    ASSERT_EQ(kExitOk, r.exitCode) << r.text;
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(orv::tools::ReadFileBytes(orv::tools::Wide(o.report), &bytes, &error)) << error;
    const Json report = Json::parse(std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ("doctor", report["command"]);
    EXPECT_EQ(0, report["exit_code"]);
    EXPECT_EQ(r.result["links"], report["links"]);
    EXPECT_EQ(r.result["endpoints"], report["endpoints"]);
    ::DeleteFileW(orv::tools::Wide(o.report).c_str());

    // The parent folder does not exist, so the file cannot be created. The log is cleared next
    // because the run above left its own requests in it, and the count checked below must belong
    // to this run alone.
    o.report = orv::tools::Utf8(TempPath(L"no such folder\\report.json").c_str());
    ::VcClearLogs();
    const CommandResult refused = RunDoctor(o);
    EXPECT_EQ(kExitFile, refused.exitCode) << refused.result.dump(2);
    EXPECT_EQ(o.report, refused.result["error"]["file"]);
    EXPECT_EQ(0u, ::VcKsRequestCount()) << "the report's path is tried before anything else";
}

TEST_F(Doctor, ListenArmsAndReadsTheSpeechAfterTheKeyword)
{
    ORV_SKIP_UNLESS_REGISTERED(Registered(), kNeedsRegistry);
    ASSERT_HR(S_OK, Laptop().Load());
    Options o = Make(Command::Doctor);
    o.listen = true;
    o.timeoutSeconds = 20;
    o.out = orv::tools::Utf8(TempPath(L"doctor.wav").c_str());
    const std::vector<float> speech = Speech();
    CommandResult r;
    {
        // The speaker lives just as long as the run, and is gone before the results are checked.
        Speaker speaker(speech);
        r = RunDoctor(o);
    }
    ASSERT_EQ(kExitOk, r.exitCode) << r.result.dump(2);
    const Json& listen = r.result["listen"];
    EXPECT_EQ("detected", listen["outcome"]) << listen.dump(2);
    EXPECT_GE(listen["detected_after_ms"].get<double>(), 0.0);
    // As many frames as the source has samples: the speech was read whole, with nothing lost at
    // either end.
    EXPECT_EQ(speech.size(), listen["frames"]) << listen.dump(2);
    EXPECT_LT(0u, listen["packets"].get<size_t>());
    EXPECT_EQ(o.out, listen["wav"]);
    std::vector<std::uint8_t> bytes;
    std::string error;
    ASSERT_TRUE(orv::tools::ReadFileBytes(orv::tools::Wide(o.out), &bytes, &error)) << error;
    const auto wav = orv::tools::ParseWav(bytes, &error);
    ASSERT_TRUE(wav) << error;
    EXPECT_EQ(speech.size(), wav->samples.size());
    ::DeleteFileW(orv::tools::Wide(o.out).c_str());

    // Not when a link fails: the exit code is the link's, and no file is left.
    MachineBuilder m;
    // A plain microphone has no detector pin, so the run must end with 12. The same options are
    // used again, with listen still set and the same output path; the WAV of the first run was
    // deleted above, or the check for a missing file would find that one.
    m.AddMicrophone("mic");
    ASSERT_HR(S_OK, m.Load());
    r = RunDoctor(o);
    EXPECT_EQ(12, r.exitCode) << r.result.dump(2);
    EXPECT_EQ("skipped", r.result["listen"]["outcome"]);
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(orv::tools::Wide(o.out).c_str()));
}

TEST_F(Doctor, ACaptureOfABrokenDriverPackageIsBrokenTheSameWay)
{
    ORV_SKIP_UNLESS_REGISTERED(Registered(), kNeedsRegistry);
    ASSERT_HR(S_OK, Laptop().Load());
    Options o = Make(Command::Capture);
    o.out = orv::tools::Utf8(TempPath(L"no-apo.json").c_str());
    {
        // The APO is away only while the capture is written. By the time doctor runs, the real
        // registration is back, so the failure can come only from what the capture file recorded.
        ClassAside apo(kApoClass);
        ASSERT_EQ(kExitOk, RunCommand(o, nullptr).exitCode);
    }
    ASSERT_EQ(S_OK, ::VcLoadMachineFile(orv::tools::Wide(o.out).c_str())) << ::VcLastError();
    const CommandResult r = RunDoctor();
    EXPECT_EQ(16, r.exitCode) << r.text;
    EXPECT_EQ("speech_apo", r.result["first_failure"]);
    // 0x80040154 is REGDB_E_CLASSNOTREG, the error COM gives for a class that is not registered;
    // the capture has to carry the code and not just the fact of a failure.
    EXPECT_EQ("0x80040154", LinkOf(r, "speech_apo")["error"]["hresult"]) << r.text;
    ::DeleteFileW(orv::tools::Wide(o.out).c_str());
}

TEST_F(Doctor, AsAProgramItPrintsOneJsonObjectAndExitsWithTheLinksCode)
{
    // Another process sees the prefix's machine, which names none here.
    const WovctlRun run = RunWovctl({L"doctor", L"--json"});
    EXPECT_EQ(10, run.exitCode) << run.out << run.err;
    ASSERT_TRUE(run.json.is_object()) << run.out;
    EXPECT_EQ("doctor", run.json["command"]);
    EXPECT_EQ("capture_endpoint", run.json["first_failure"]);
    EXPECT_EQ(10, run.json["exit_code"]);
    // The first link already fails here, yet the list must be complete: a failure does not cut the
    // report short.
    EXPECT_EQ(std::size(kDoctorLinks), run.json["links"].size());

    const WovctlRun text = RunWovctl({L"doctor", L"-q"});
    EXPECT_EQ(10, text.exitCode);
    EXPECT_NE(std::string::npos, text.out.find("first failure: capture_endpoint (exit code 10)")) << text.out;
    EXPECT_EQ("", text.err) << "-q: no progress";

    // In turn: capture without a path, a negative timeout, an unknown option, and one path too
    // many. The first entry spells out its type so that the list's element type can be deduced;
    // the others can then be bare braces.
    for (const std::vector<std::wstring>& bad :
         {std::vector<std::wstring>{L"capture"}, {L"doctor", L"--timeout", L"-1"}, {L"doctor", L"--bogus"},
          {L"capture", L"a.json", L"b.json"}}) {
        const WovctlRun usage = RunWovctl(bad);
        EXPECT_EQ(kExitUsage, usage.exitCode) << usage.out << usage.err;
    }
    const std::wstring path = TempPath(L"empty.json");
    const WovctlRun capture = RunWovctl({L"capture", path, L"--json"});
    EXPECT_EQ(0, capture.exitCode) << capture.out << capture.err;
    // A machine without endpoints is still a valid capture: it exits with 0 where doctor gives 10,
    // and the file it writes must pass vcodec-params check.
    EXPECT_EQ(0, capture.json["endpoints"]);
    EXPECT_EQ(0, RunProgram(L"vcodec-params.exe", {L"check", path}).exitCode);
    ::DeleteFileW(path.c_str());
}

} // namespace
