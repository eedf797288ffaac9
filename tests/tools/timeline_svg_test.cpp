// The demo's picture of one detection.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>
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

std::map<std::string, std::string> Attributes(const std::string& tag)
{
    std::map<std::string, std::string> a;
    static const std::regex attribute(R"(([a-z0-9-]+)="([^"]*)\")");
    for (std::sregex_iterator it(tag.begin(), tag.end(), attribute), end; it != end; ++it)
        a[(*it)[1]] = (*it)[2];
    return a;
}

std::string Unescape(std::string text)
{
    for (auto [from, to] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&amp;", "&"}})
        for (std::size_t at; (at = text.find(from)) != std::string::npos;)
            text.replace(at, std::string(from).size(), to);
    return text;
}

struct Box
{
    std::string text, cls;
    double x0, x1, y0, y1;
};

// Where each text is drawn: its width as the picture lays it out, from the
// top of its capitals to below its descenders.
std::vector<Box> Texts(const std::string& svg)
{
    std::vector<Box> boxes;
    static const std::regex text(R"(<text ([^>]*)>([^<]*)</text>)");
    for (std::sregex_iterator it(svg.begin(), svg.end(), text), end; it != end; ++it) {
        auto a = Attributes((*it)[1]);
        const std::string content = Unescape((*it)[2]);
        const double size = a.count("font-size") ? std::stod(a["font-size"]) : 12;
        const double w = TextWidth(content, size) * (a.count("font-weight") ? 1.1 : 1.0);
        const double x = std::stod(a["x"]), y = std::stod(a["y"]);
        const std::string anchor = a["text-anchor"];
        const double x0 = anchor == "end" ? x - w : anchor == "middle" ? x - w / 2 : x;
        boxes.push_back({content, a["class"], x0, x0 + w, y - 0.75 * size, y + 0.25 * size});
    }
    return boxes;
}

struct Segment
{
    std::string cls;
    double x1, y1, x2, y2;
};

std::vector<Segment> Lines(const std::string& svg)
{
    std::vector<Segment> lines;
    static const std::regex line(R"(<line ([^>]*)/>)");
    for (std::sregex_iterator it(svg.begin(), svg.end(), line), end; it != end; ++it) {
        auto a = Attributes((*it)[1]);
        lines.push_back({a["class"], std::stod(a["x1"]), std::stod(a["y1"]), std::stod(a["x2"]), std::stod(a["y2"])});
    }
    return lines;
}

// No text on another, no line through a text: what makes a picture unreadable.
void ExpectReadable(const std::string& svg)
{
    const std::vector<Box> texts = Texts(svg);
    ASSERT_FALSE(texts.empty());
    for (std::size_t i = 0; i < texts.size(); ++i)
        for (std::size_t j = i + 1; j < texts.size(); ++j) {
            const Box& a = texts[i];
            const Box& b = texts[j];
            const bool overlap = a.x0 < b.x1 && b.x0 < a.x1 && a.y0 < b.y1 && b.y0 < a.y1;
            EXPECT_FALSE(overlap) << "\"" << a.text << "\" and \"" << b.text << "\" overlap";
        }
    for (const Segment& l : Lines(svg)) {
        ASSERT_TRUE(l.x1 == l.x2 || l.y1 == l.y2) << "only straight lines are drawn";
        for (const Box& t : texts) {
            const bool crosses = std::min(l.x1, l.x2) < t.x1 && std::max(l.x1, l.x2) > t.x0 &&
                                 std::min(l.y1, l.y2) < t.y1 && std::max(l.y1, l.y2) > t.y0;
            EXPECT_FALSE(crosses) << "a line (" << l.cls << ") at x " << l.x1 << ", y " << l.y1 << " to " << l.y2
                                  << " crosses \"" << t.text << "\"";
        }
    }
    EXPECT_EQ(std::string::npos, svg.find("nan"));
    EXPECT_EQ(std::string::npos, svg.find("inf"));
}

// The x of a label's leader line: the text begins 4 px right of it, or ends
// 4 px left of it.
double LineOf(const std::string& svg, const std::string& label)
{
    for (const Box& t : Texts(svg))
        if (t.text.rfind(label, 0) == 0)
            for (const Segment& l : Lines(svg))
                if ((l.cls == "mark" || l.cls == "place") &&
                    (std::fabs(l.x1 - (t.x0 - 4)) < 0.15 || std::fabs(l.x1 - (t.x1 + 4)) < 0.15))
                    return l.x1;
    ADD_FAILURE() << "no line of " << label;
    return -1;
}

// The packets as the demo reads them: one per 10 ms of 160 frames, the first
// 12 ms after the stream opened.
// The picture's samples are a span over the caller's vector, which must
// outlive the rendering.
TimelinePicture Detection(const std::vector<float>& samples)
{
    TimelinePicture p;
    p.title = "one detection";
    p.marks = {{"armed", 0}, {"keyword heard", 400}, {"client woken", 400.2}, {"stream opened", 402}};
    for (int i = 0; i < 25; ++i) {
        p.packetMs.push_back(414 + 10.0 * i);
        p.packetFrames.push_back(160);
    }
    p.samples = samples;
    return p;
}

} // namespace

TEST(TimelineSvg, DrawsEveryMarkThePacketsAndTheWaveform)
{
    std::vector<float> samples(4000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = (i % 40 < 20) ? 0.5f : -0.25f;
    const std::string svg = RenderTimelineSvg(Detection(samples));
    EXPECT_TRUE(Balanced(svg)) << svg.substr(0, 400);
    EXPECT_EQ(0u, svg.find("<svg xmlns=\"http://www.w3.org/2000/svg\""));
    EXPECT_EQ(4u, Count(svg, "class=\"mark\""));
    for (const char* label : {"armed (0.0 ms)", "keyword heard (400.0 ms)", "client woken (400.2 ms)",
                              "stream opened (402.0 ms)"})
        EXPECT_NE(std::string::npos, svg.find(label)) << label;
    EXPECT_NE(std::string::npos, svg.find("4000 samples, 0.25 s at 16000 Hz"));
    const auto timeline = svg.find("id=\"timeline\"");
    const auto packets = svg.find("id=\"packets\"");
    const auto waveform = svg.find("id=\"waveform\"");
    ASSERT_NE(std::string::npos, timeline);
    ASSERT_NE(std::string::npos, packets);
    ASSERT_NE(std::string::npos, waveform);
    EXPECT_LT(timeline, packets);
    EXPECT_LT(packets, waveform);
    EXPECT_NE(std::string::npos, svg.find("<path d=\"M", waveform));
    ExpectReadable(svg);
}

// Marks within a few milliseconds of each other, at one instant, at both ends
// of the axis and beside the edge: every label gets a place of its own.
TEST(TimelineSvg, LabelsNeverOverlapAndNoLineCrossesAText)
{
    const std::vector<std::vector<TimelineMark>> cases = {
        // The demo's: heard, woken and opened within 2 ms; found and closed within 0.1 ms.
        {{"armed", 0},
         {"keyword heard", 401.22},
         {"client woken", 401.54},
         {"stream opened", 402.62},
         {"end of utterance found", 3343.92},
         {"stream closed", 3344.0}},
        {{"a", 5}, {"b", 5}, {"c", 5}, {"d", 5}, {"e", 5}, {"f", 5}, {"g", 5}, {"h", 5}},
        {{"armed", 0}, {"a long label of an event at the start", 0.5}, {"another at the end", 999.5},
         {"and one more at the very end", 1000}},
        {{"armed", 0}, {"one", 100}, {"two", 200}, {"three", 300}, {"four", 400}, {"five", 500}},
    };
    const std::vector<float> samples(2000, 0.1f);
    for (const auto& marks : cases) {
        TimelinePicture p = Detection(samples);
        p.marks = marks;
        p.speechMarks = {{"keyword ends", 1200}, {"utterance ends", 1210}, {"at the start", 0}};
        p.notes = {"a note long enough to need a second line in the picture, as the latency note does: "
                   "measured on the virtual codec, which hears the keyword in the client's own process"};
        const std::string svg = RenderTimelineSvg(p);
        SCOPED_TRACE(marks.size());
        EXPECT_TRUE(Balanced(svg));
        ExpectReadable(svg);
        EXPECT_EQ(marks.size(), Count(svg, "class=\"mark\""));
        EXPECT_EQ(3u, Count(svg, "class=\"place\""));
    }
}

TEST(TimelineSvg, TheWaveformAndThePlacesInItLieOnTheTimelinesAxis)
{
    // A spike in the 11th packet, 80 frames in: read at 514 ms, the packet
    // spans 504 to 514 ms, so the spike lies at 509 ms.
    std::vector<float> samples(4000, 0.01f);
    samples[10 * 160 + 80] = 1.0f;
    TimelinePicture p = Detection(samples);
    p.marks.push_back({"the spike", 509});
    p.speechMarks = {{"keyword ends", 10 * 160 + 80}};
    const std::string svg = RenderTimelineSvg(p);
    ExpectReadable(svg);

    // The tallest column of the waveform is the spike's.
    static const std::regex column(R"(M([0-9.]+) ([0-9.]+)V([0-9.]+))");
    double spikeX = -1, tallest = 0;
    const std::string wave = svg.substr(svg.find("id=\"waveform\""));
    for (std::sregex_iterator it(wave.begin(), wave.end(), column), end; it != end; ++it) {
        const double h = std::stod((*it)[3]) - std::stod((*it)[2]);
        if (h > tallest) {
            tallest = h;
            spikeX = std::stod((*it)[1]);
        }
    }
    const double markX = LineOf(svg, "the spike");
    EXPECT_NEAR(markX, spikeX, 1.0) << "the waveform is drawn on the timeline's clock";
    EXPECT_NEAR(markX, LineOf(svg, "keyword ends"), 0.1) << "a place in the speech lies where its sample does";
    EXPECT_NE(std::string::npos, svg.find("keyword ends (0.10 s into the speech)"));
}

TEST(TimelineSvg, PacketsShowTheTimeBetweenThem)
{
    const std::vector<float> samples(4000, 0.1f);
    TimelinePicture p = Detection(samples);
    for (std::size_t k = 12; k < p.packetMs.size(); ++k)
        p.packetMs[k] += 20; // one gap of 30 ms before the 13th
    const std::string svg = RenderTimelineSvg(p);
    ExpectReadable(svg);
    EXPECT_NE(std::string::npos, svg.find("25 packets of 160 frames; median interval 10.0 ms, longest 30.0 ms"));
    static const std::regex polyline(R"re(<polyline class="intervals" points="([^"]*)")re");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(svg, m, polyline));
    std::vector<double> ys;
    static const std::regex point(R"([0-9.]+,([0-9.]+))");
    const std::string points = m[1];
    for (std::sregex_iterator it(points.begin(), points.end(), point), end; it != end; ++it)
        ys.push_back(std::stod((*it)[1]));
    ASSERT_EQ(24u, ys.size()) << "one interval between each two packets";
    for (std::size_t k = 0; k < ys.size(); ++k)
        if (k != 11) {
            EXPECT_GT(ys[k], ys[11]) << "the gap stands out above the others";
            EXPECT_DOUBLE_EQ(ys[0], ys[k]);
        }
}

TEST(TimelineSvg, NoSpeechDrawsAnEmptyWaveformBox)
{
    const std::string svg = RenderTimelineSvg(Detection({}));
    EXPECT_TRUE(Balanced(svg));
    EXPECT_EQ(std::string::npos, svg.find("<path"));
    EXPECT_NE(std::string::npos, svg.find("0 samples"));
    ExpectReadable(svg);
}

TEST(TimelineSvg, TextIsEscaped)
{
    TimelinePicture p = Detection({});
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
    ExpectReadable(svg);
}
