// The demo's picture of one detection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "timeline_svg.h"

using namespace orv::tools;

namespace {

std::size_t Count(const std::string& text, const std::string& what)
{
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Every element opened is closed, in order (self-closing ones count as both).
bool Balanced(const std::string& svg)
{
    std::vector<std::string> open;
    for (std::size_t at = svg.find('<'); at != std::string::npos; at = svg.find('<', at + 1)) {
        const std::size_t end = svg.find('>', at);
        if (end == std::string::npos)
            return false;
        const std::string tag = svg.substr(at + 1, end - at - 1);
        if (tag.empty())
            return false;
        if (tag[0] == '/') {
            if (open.empty() || open.back() != tag.substr(1))
                return false;
            open.pop_back();
        } else if (tag.back() != '/') {
            open.push_back(tag.substr(0, tag.find(' ')));
        }
    }
    return open.empty();
}

TimelinePicture Sample(const std::vector<float>& samples)
{
    TimelinePicture p;
    p.title = "wake latency 0.1 ms";
    p.marks = {{"armed", 0}, {"keyword heard", 400}, {"client woken", 400.2}, {"stream opened", 402}};
    for (int i = 0; i < 25; ++i) {
        p.packetMs.push_back(402 + 10.0 * i);
        p.packetFrames.push_back(160);
    }
    p.samples = samples;
    return p;
}

} // namespace

TEST(TimelineSvg, DrawsEveryMarkAndPacketAboveTheWaveform)
{
    std::vector<float> samples(4000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i % 40 < 20) ? 0.5f : -0.25f;
    const std::string svg = RenderTimelineSvg(Sample(samples));
    EXPECT_TRUE(Balanced(svg)) << svg.substr(0, 400);
    EXPECT_EQ(0u, svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_EQ(4u, Count(svg, "class=\"mark\""));
    EXPECT_EQ(25u, Count(svg, "class=\"packet\""));
    for (const char* label : {"armed (0.0 ms)", "keyword heard (400.0 ms)", "client woken (400.2 ms)",
                              "stream opened (402.0 ms)"})
        EXPECT_NE(std::string::npos, svg.find(label)) << label;
    EXPECT_NE(std::string::npos, svg.find("4000 samples, 0.2 s at 16000 Hz"));
    const auto timeline = svg.find("id=\"timeline\"");
    const auto waveform = svg.find("id=\"waveform\"");
    ASSERT_NE(std::string::npos, timeline);
    ASSERT_NE(std::string::npos, waveform);
    EXPECT_LT(timeline, waveform);
    EXPECT_NE(std::string::npos, svg.find("<path d=\"M", waveform));
}

TEST(TimelineSvg, NoSpeechDrawsAnEmptyWaveformBox)
{
    const std::string svg = RenderTimelineSvg(Sample({}));
    EXPECT_TRUE(Balanced(svg));
    EXPECT_EQ(std::string::npos, svg.find("<path"));
    EXPECT_NE(std::string::npos, svg.find("0 samples"));
}

TEST(TimelineSvg, TextIsEscaped)
{
    TimelinePicture p = Sample({});
    p.title = "a<b & \"c\">";
    p.marks.push_back({"x<y>", 1});
    const std::string svg = RenderTimelineSvg(p);
    EXPECT_TRUE(Balanced(svg));
    EXPECT_NE(std::string::npos, svg.find("a&lt;b &amp; &quot;c&quot;&gt;"));
    EXPECT_NE(std::string::npos, svg.find("x&lt;y&gt;"));
    EXPECT_EQ("&amp;&lt;&gt;&quot;plain", XmlEscape("&<>\"plain"));
}

TEST(TimelineSvg, AllMarksAtOneInstantStillGiveAFiniteScale)
{
    TimelinePicture p;
    p.marks = {{"armed", 5}, {"woken", 5}};
    const std::string svg = RenderTimelineSvg(p);
    EXPECT_TRUE(Balanced(svg));
    EXPECT_EQ(std::string::npos, svg.find("nan"));
    EXPECT_EQ(std::string::npos, svg.find("inf"));
}
