// The search inside one device topology (FindSoftwareConnector) on in-test
// part graphs: the order of the depth-first search, the failure rules of a
// level, and the shapes that must neither hang nor cost exponential time.
#include <windows.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <random>

#include "detection/topology_walk.h"
#include "fake_part_graph.h"
#include "support/test_support.h"

using Microsoft::WRL::ComPtr;
using orv::test::PartGraph;

namespace {

// The search exactly as the device topology rules state it, recursive and
// without memory, to compare with on graphs small enough for it.
IConnector* ReferenceSearch(IPart* start, DataFlow flow)
{
    if (!start)
        return nullptr;
    ComPtr<IPartsList> parts;
    HRESULT hr = flow == Out ? start->EnumPartsOutgoing(&parts) : start->EnumPartsIncoming(&parts);
    UINT count = 0;
    if (FAILED(hr) || !parts || FAILED(parts->GetCount(&count)))
        return nullptr;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IPart> part;
        PartType type;
        if (FAILED(parts->GetPart(i, &part)) || FAILED(part->GetPartType(&type)))
            return nullptr;
        if (type == Connector) {
            ComPtr<IConnector> connector;
            ConnectorType connectorType;
            if (FAILED(part.As(&connector)) || FAILED(connector->GetType(&connectorType)))
                return nullptr;
            if (connectorType == Software_IO || connectorType == Software_Fixed)
                return connector.Detach();
            continue;
        }
        if (IConnector* found = ReferenceSearch(part.Get(), flow))
            return found;
    }
    return nullptr;
}

// Runs the search and hands back the index of the part found (SIZE_MAX for
// none) and its HRESULT; checks that nothing of the graph is still held.
size_t Search(PartGraph& graph, size_t start, DataFlow flow, HRESULT* phr)
{
    const LONG referencesBefore = graph.PartReferences();
    IConnector* found = FindSoftwareConnector(graph.Part(start), flow, phr);
    const size_t index = found ? graph.IndexOf(found) : SIZE_MAX;
    if (found)
        found->Release();
    EXPECT_EQ(graph.PartReferences(), referencesBefore) << "the search keeps part references";
    EXPECT_EQ(graph.LiveLists(), 0) << "the search keeps part lists";
    return index;
}

TEST(FindSoftwareConnector, NullStartGivesNone)
{
    HRESULT hr = E_UNEXPECTED;
    EXPECT_EQ(FindSoftwareConnector(nullptr, Out, &hr), nullptr);
    EXPECT_HR(S_FALSE, hr);
}

TEST(FindSoftwareConnector, FollowsSubunitsToTheFirstSoftwareConnector)
{
    struct Case
    {
        const char* name;
        ConnectorType endType;
        DataFlow flow;
    };
    const Case cases[] = {
        {"software io, out", Software_IO, Out},
        {"software fixed, out", Software_Fixed, Out},
        {"software io, in", Software_IO, In},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartGraph graph;
        const size_t start = graph.AddConnector(Physical_External);
        const size_t volume = graph.AddSubunit();
        const size_t end = graph.AddConnector(c.endType);
        if (c.flow == Out) {
            graph.Link(start, volume);
            graph.Link(volume, end);
        } else {
            graph.Link(end, volume);
            graph.Link(volume, start);
        }
        HRESULT hr = E_UNEXPECTED;
        EXPECT_EQ(Search(graph, start, c.flow, &hr), end);
        EXPECT_HR(S_OK, hr);
        // The other direction leads nowhere.
        EXPECT_EQ(Search(graph, start, c.flow == Out ? In : Out, &hr), SIZE_MAX);
        EXPECT_HR(S_FALSE, hr);
    }
}

TEST(FindSoftwareConnector, NeverPassesThroughAConnector)
{
    PartGraph graph;
    const size_t start = graph.AddConnector(Physical_External);
    const size_t physical = graph.AddConnector(Physical_Internal);
    const size_t behind = graph.AddConnector(Software_IO);
    graph.Link(start, physical);
    graph.Link(physical, behind);
    HRESULT hr = E_UNEXPECTED;
    EXPECT_EQ(Search(graph, start, Out, &hr), SIZE_MAX);
    EXPECT_HR(S_FALSE, hr);
}

TEST(FindSoftwareConnector, DepthFirstInListOrder)
{
    // start -> [physical, A, B]; A -> [C]; C -> [X]; B -> [Y]: X, reached
    // through the first subunit, comes before Y.
    PartGraph graph;
    const size_t start = graph.AddConnector(Physical_External);
    const size_t physical = graph.AddConnector(Network);
    const size_t a = graph.AddSubunit();
    const size_t b = graph.AddSubunit();
    const size_t c = graph.AddSubunit();
    const size_t x = graph.AddConnector(Software_Fixed);
    const size_t y = graph.AddConnector(Software_IO);
    graph.Link(start, physical);
    graph.Link(start, a);
    graph.Link(start, b);
    graph.Link(a, c);
    graph.Link(c, x);
    graph.Link(b, y);
    HRESULT hr;
    EXPECT_EQ(Search(graph, start, Out, &hr), x);
}

TEST(FindSoftwareConnector, AFailingLevelGivesNoneAndItsParentGoesOn)
{
    enum Fault { PartType, QueryConnector, ConnectorTypeRead, LocalId, Enum, EmptyEnum };
    struct Case
    {
        const char* name;
        Fault fault;
    };
    const Case cases[] = {
        {"GetPartType fails", PartType},          {"IConnector query fails", QueryConnector},
        {"GetType fails", ConnectorTypeRead},     {"a subunit's local id fails", LocalId},
        {"a subunit's list fails", Enum},         {"a subunit's list is null", EmptyEnum},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // start -> [A, Y]; A -> [bad, X]: with bad failing, X is not tried and
        // the search goes on with Y.
        PartGraph graph;
        const size_t start = graph.AddConnector(Physical_External);
        const size_t a = graph.AddSubunit();
        const size_t y = graph.AddConnector(Software_IO);
        const bool badIsSubunit = c.fault == LocalId || c.fault == Enum || c.fault == EmptyEnum;
        const size_t bad = badIsSubunit ? graph.AddSubunit() : graph.AddConnector(Software_IO);
        const size_t x = graph.AddConnector(Software_IO);
        graph.Link(start, a);
        graph.Link(start, y);
        graph.Link(a, bad);
        graph.Link(a, x);
        auto& faults = graph.FaultsOf(bad);
        faults.failGetPartType = c.fault == PartType;
        faults.failQueryConnector = c.fault == QueryConnector;
        faults.failGetType = c.fault == ConnectorTypeRead;
        faults.failLocalId = c.fault == LocalId;
        faults.failEnum = c.fault == Enum;
        faults.emptyEnum = c.fault == EmptyEnum;
        // A subunit whose list cannot be read leads nowhere, and its siblings
        // are still searched; so is one that cannot tell its local id. Any
        // other failure ends its level.
        const size_t expected = badIsSubunit ? x : y;
        HRESULT hr = E_UNEXPECTED;
        EXPECT_EQ(Search(graph, start, Out, &hr), expected);
        EXPECT_HR(S_OK, hr);
        ComPtr<IConnector> reference;
        *reference.ReleaseAndGetAddressOf() = ReferenceSearch(graph.Part(start), Out);
        EXPECT_EQ(graph.IndexOf(reference.Get()), expected) << "the reference search disagrees";
    }
}

TEST(FindSoftwareConnector, FailureOnTheStartLevelGivesNone)
{
    PartGraph graph;
    const size_t start = graph.AddConnector(Physical_External);
    const size_t bad = graph.AddSubunit();
    const size_t y = graph.AddConnector(Software_IO);
    graph.Link(start, bad);
    graph.Link(start, y);
    graph.FaultsOf(bad).failGetPartType = true;
    HRESULT hr = E_UNEXPECTED;
    EXPECT_EQ(Search(graph, start, Out, &hr), SIZE_MAX);
    EXPECT_HR(S_FALSE, hr);

    graph.FaultsOf(bad).failGetPartType = false;
    graph.FaultsOf(start).failEnum = true;
    EXPECT_EQ(Search(graph, start, Out, &hr), SIZE_MAX);
    EXPECT_HR(S_FALSE, hr);
}

TEST(FindSoftwareConnector, ALoopOfSubunitsFailsInsteadOfHanging)
{
    struct Case
    {
        const char* name;
        size_t loopLength;
        bool withoutLocalIds;
    };
    const Case cases[] = {{"a subunit that leads to itself", 1, false},
                          {"two subunits", 2, false},
                          {"a ring of 50", 50, false},
                          {"a ring of 5 whose local ids cannot be read", 5, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PartGraph graph;
        const size_t start = graph.AddConnector(Physical_External);
        size_t first = graph.AddSubunit();
        graph.Link(start, first);
        size_t previous = first;
        for (size_t i = 1; i < c.loopLength; ++i) {
            const size_t next = graph.AddSubunit();
            graph.Link(previous, next);
            previous = next;
        }
        for (size_t i = first; c.withoutLocalIds && i <= previous; ++i)
            graph.FaultsOf(i).failLocalId = true;
        graph.Link(previous, first);
        // A way out after the loop is never reached: the loop comes first.
        graph.Link(previous, graph.AddConnector(Software_IO));
        HRESULT hr = S_OK;
        EXPECT_EQ(Search(graph, start, Out, &hr), SIZE_MAX);
        EXPECT_HR(orv::E_TOPOLOGY_LOOP, hr);
        EXPECT_TRUE(FAILED(hr));
    }
}

TEST(FindSoftwareConnector, ALoopBehindTheFoundConnectorIsNeverEntered)
{
    PartGraph graph;
    const size_t start = graph.AddConnector(Physical_External);
    const size_t a = graph.AddSubunit();
    const size_t io = graph.AddConnector(Software_IO);
    graph.Link(start, a);
    graph.Link(a, io);
    graph.Link(a, a);
    HRESULT hr;
    EXPECT_EQ(Search(graph, start, Out, &hr), io);
    EXPECT_HR(S_OK, hr);
}

TEST(FindSoftwareConnector, ADiamondChainIsSearchedOncePerPart)
{
    constexpr size_t kDepth = 30;
    struct Case
    {
        const char* name;
        bool withEnd;
    };
    for (const Case& c : {Case{"leading nowhere", false}, Case{"ending in a pin", true}}) {
        SCOPED_TRACE(c.name);
        PartGraph graph;
        const size_t start = graph.AddConnector(Physical_External);
        const size_t end = graph.AddConnector(Software_IO);
        orv::test::BuildDiamondChain(graph, start, kDepth, c.withEnd ? end : SIZE_MAX);
        HRESULT hr = E_UNEXPECTED;
        EXPECT_EQ(Search(graph, start, Out, &hr), c.withEnd ? end : SIZE_MAX);
        EXPECT_HR(c.withEnd ? S_OK : S_FALSE, hr);
        // Every subunit's list at most once, and the start's.
        EXPECT_LE(graph.EnumCalls(), static_cast<LONG>(graph.Count()));
    }
}

TEST(FindSoftwareConnector, ADeepChainDoesNotExhaustTheStack)
{
    PartGraph graph;
    const size_t start = graph.AddConnector(Physical_External);
    const size_t io = orv::test::BuildChain(graph, start, 100000);
    HRESULT hr;
    EXPECT_EQ(Search(graph, start, Out, &hr), io);
    EXPECT_HR(S_OK, hr);
}

TEST(FindSoftwareConnector, FindsWhatTheSearchWithoutMemoryFinds)
{
    // Random acyclic graphs (edges only from lower to higher index), small
    // enough for the exponential reference.
    std::mt19937 random(20261222);
    for (int round = 0; round < 400; ++round) {
        PartGraph graph;
        const size_t start = graph.AddConnector(Physical_External);
        const size_t parts = 3 + random() % 12;
        for (size_t i = 1; i < parts; ++i) {
            switch (random() % 6) {
            case 0:
                graph.AddConnector(Software_IO);
                break;
            case 1:
                graph.AddConnector(random() % 2 ? Software_Fixed : Physical_Internal);
                break;
            default:
                graph.AddSubunit();
                break;
            }
            if (random() % 10 == 0)
                graph.FaultsOf(i).failEnum = true;
        }
        for (size_t a = 0; a < parts; ++a)
            for (size_t b = a + 1; b < parts; ++b)
                if (random() % 3 == 0)
                    graph.Link(a, b);
        ComPtr<IConnector> reference;
        *reference.ReleaseAndGetAddressOf() = ReferenceSearch(graph.Part(start), Out);
        const size_t expected = reference ? graph.IndexOf(reference.Get()) : SIZE_MAX;
        reference.Reset();
        HRESULT hr;
        ASSERT_EQ(Search(graph, start, Out, &hr), expected) << "round " << round;
        ASSERT_HR(expected == SIZE_MAX ? S_FALSE : S_OK, hr);
    }
}

} // namespace
