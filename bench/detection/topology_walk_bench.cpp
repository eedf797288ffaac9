// The search inside one device topology against the number of its parts: a
// chain of subunits and a chain of diamonds (every subunit reached on two
// paths) of 100, 1,000 and 10,000 parts, and a diamond chain of depth 30.
// Baseline, measured in the same run: one plain visit of every part through
// the same part interfaces (list, part, kind), the least any search must do.
// Linear growth shows as a constant ratio and a constant time per part.
#include <windows.h>

#include <wrl/client.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "detection/fake_part_graph.h"
#include "detection/topology_walk.h"

using Microsoft::WRL::ComPtr;
using orv::test::PartGraph;

namespace {

double Now()
{
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        ::QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    ::QueryPerformanceCounter(&counter);
    return static_cast<double>(counter.QuadPart) * 1e6 / static_cast<double>(frequency.QuadPart);
}

// Every part reachable from the start, once, through the part interfaces.
size_t VisitAll(PartGraph& graph, size_t start)
{
    std::vector<bool> seen(graph.Count());
    std::vector<IPart*> pending{graph.Part(start)};
    size_t visited = 0;
    while (!pending.empty()) {
        IPart* part = pending.back();
        pending.pop_back();
        PartType type;
        part->GetPartType(&type);
        ++visited;
        ComPtr<IPartsList> parts;
        if (FAILED(part->EnumPartsOutgoing(&parts)) || !parts)
            continue;
        UINT count = 0;
        parts->GetCount(&count);
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IPart> next;
            parts->GetPart(i, &next);
            // The fake's local ids carry the part's index in their low bits.
            UINT id = 0;
            next->GetLocalId(&id);
            const size_t index = id & 0xFFFF;
            if (!seen[index]) {
                seen[index] = true;
                pending.push_back(next.Get());
            }
        }
    }
    return visited;
}

struct Shape
{
    const char* name;
    size_t parts;
    void (*build)(PartGraph&, size_t start, size_t parts, size_t end);
};

void Chain(PartGraph& graph, size_t start, size_t parts, size_t end)
{
    size_t previous = start;
    for (size_t i = 0; i < parts; ++i) {
        const size_t subunit = graph.AddSubunit();
        graph.Link(previous, subunit);
        previous = subunit;
    }
    graph.Link(previous, end);
}

void Diamonds(PartGraph& graph, size_t start, size_t parts, size_t end)
{
    orv::test::BuildDiamondChain(graph, start, parts / 3, end);
}

template <typename F>
double MedianMicroseconds(F&& run, int rounds)
{
    std::vector<double> times;
    for (int i = 0; i < rounds; ++i) {
        const double t0 = Now();
        run();
        times.push_back(Now() - t0);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

} // namespace

int main()
{
    const Shape shapes[] = {
        {"chain", 100, Chain},        {"chain", 1000, Chain},        {"chain", 10000, Chain},
        {"diamonds", 100, Diamonds},  {"diamonds", 1000, Diamonds},  {"diamonds", 10000, Diamonds},
        {"diamonds, depth 30", 90, Diamonds},
    };
    std::printf("%-20s %8s %12s %12s %8s %10s\n", "shape", "parts", "search us", "visit us", "ratio", "ns/part");
    std::vector<double> perPart;
    std::vector<double> ratios;
    for (const Shape& shape : shapes) {
        PartGraph graph;
        const size_t start = graph.AddConnector(Physical_External);
        const size_t end = graph.AddConnector(Software_IO);
        shape.build(graph, start, shape.parts, end);
        const int rounds = shape.parts >= 10000 ? 15 : 101;
        const double search = MedianMicroseconds(
            [&] {
                IConnector* found = FindSoftwareConnector(graph.Part(start), Out);
                if (found)
                    found->Release();
            },
            rounds);
        const double visit = MedianMicroseconds([&] { VisitAll(graph, start); }, rounds);
        const double ns = search * 1000.0 / static_cast<double>(graph.Count());
        std::printf("%-20s %8zu %12.1f %12.1f %8.2f %10.1f\n", shape.name, graph.Count(), search, visit,
                    search / visit, ns);
        perPart.push_back(ns);
        ratios.push_back(search / visit);
    }
    // Growth: time per part at 10,000 parts over time per part at 100.
    std::printf("ratios: chain 10000/100 per-part %.2f, diamonds 10000/100 per-part %.2f, "
                "search/visit chain@10000 %.2f, diamonds@10000 %.2f, depth-30 diamonds %.2f\n",
                perPart[2] / perPart[0], perPart[5] / perPart[3], ratios[2], ratios[5], ratios[6]);
    return 0;
}
