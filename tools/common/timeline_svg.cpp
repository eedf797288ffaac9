#include "timeline_svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace orv::tools {
namespace {

constexpr double kWidth = 1000;
constexpr double kLeft = 70, kRight = 30;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kAxisY = 170;     // the timeline's axis
constexpr double kPacketY = 240;   // the row of packet bars
constexpr double kWaveTop = 310, kWaveHeight = 200;
constexpr double kHeight = kWaveTop + kWaveHeight + 60;

const char* const kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e", "#8c564b"};

std::string Num(double v)
{
    char text[32];
    std::snprintf(text, sizeof(text), "%.1f", v);
    return text;
}

// A tick label: whole numbers unless the step is finer.
std::string Label(double v, double step)
{
    char text[32];
    std::snprintf(text, sizeof(text), step >= 1 ? "%.0f" : "%.1f", std::fabs(v) < 1e-9 ? 0.0 : v);
    return text;
}

// A step of about a tenth of the range, rounded to 1, 2 or 5 times a power of ten.
double TickStep(double range)
{
    if (range <= 0)
        return 1;
    const double raw = range / 8;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double f = raw / magnitude;
    return magnitude * (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10);
}

} // namespace

std::string XmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::string RenderTimelineSvg(const TimelinePicture& p)
{
    double t0 = 0, t1 = 1;
    bool any = false;
    auto extend = [&](double t) {
        if (!any) {
            t0 = t1 = t;
            any = true;
        }
        t0 = std::min(t0, t);
        t1 = std::max(t1, t);
    };
    for (const auto& m : p.marks)
        extend(m.tMs);
    for (double t : p.packetMs)
        extend(t);
    if (t1 - t0 < 1)
        t1 = t0 + 1;
    const double span = t1 - t0;
    t0 -= span * 0.03;
    t1 += span * 0.03;
    auto x = [&](double t) { return kLeft + (t - t0) / (t1 - t0) * kPlotWidth; };

    std::string s;
    s += "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + Num(kWidth) + "\" height=\"" +
         Num(kHeight) + "\" viewBox=\"0 0 " + Num(kWidth) + " " + Num(kHeight) +
         "\" font-family=\"sans-serif\" font-size=\"12\">\n";
    s += "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    s += "<text x=\"" + Num(kLeft) + "\" y=\"24\" font-size=\"16\" font-weight=\"bold\">" +
         XmlEscape(p.title) + "</text>\n";

    // Timeline axis with millisecond ticks, relative to the first mark.
    const double origin = p.marks.empty() ? t0 : p.marks.front().tMs;
    s += "<g id=\"timeline\">\n";
    s += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(kAxisY) + "\" x2=\"" + Num(kLeft + kPlotWidth) +
         "\" y2=\"" + Num(kAxisY) + "\" stroke=\"black\"/>\n";
    const double step = TickStep(t1 - t0);
    for (double t = std::ceil((t0 - origin) / step) * step; origin + t <= t1; t += step) {
        const double tx = x(origin + t);
        s += "<line x1=\"" + Num(tx) + "\" y1=\"" + Num(kAxisY) + "\" x2=\"" + Num(tx) + "\" y2=\"" +
             Num(kAxisY + 5) + "\" stroke=\"black\"/>\n";
        s += "<text x=\"" + Num(tx) + "\" y=\"" + Num(kAxisY + 18) + "\" text-anchor=\"middle\" fill=\"#444\">" +
             Label(t, step) + "</text>\n";
    }
    s += "<text x=\"" + Num(kLeft + kPlotWidth) + "\" y=\"" + Num(kAxisY + 34) +
         "\" text-anchor=\"end\" fill=\"#444\">ms after arming</text>\n";
    if (!p.subtitle.empty())
        s += "<text x=\"" + Num(kLeft) + "\" y=\"44\" fill=\"#444\">" + XmlEscape(p.subtitle) + "</text>\n";

    // Event marks; labels on staggered rows so that close marks stay readable.
    for (std::size_t i = 0; i < p.marks.size(); ++i) {
        const auto& m = p.marks[i];
        const double mx = x(m.tMs);
        const double labelY = 68 + 22.0 * static_cast<double>(i % 4);
        const char* colour = kColours[i % std::size(kColours)];
        s += "<line class=\"mark\" x1=\"" + Num(mx) + "\" y1=\"" + Num(labelY + 4) + "\" x2=\"" + Num(mx) +
             "\" y2=\"" + Num(kPacketY + 16) + "\" stroke=\"" + colour + "\" stroke-width=\"2\"/>\n";
        s += "<circle cx=\"" + Num(mx) + "\" cy=\"" + Num(kAxisY) + "\" r=\"4\" fill=\"" + colour + "\"/>\n";
        const bool right = mx > kLeft + kPlotWidth * 0.7;
        s += "<text x=\"" + Num(mx + (right ? -4 : 4)) + "\" y=\"" + Num(labelY) + "\" fill=\"" + colour +
             "\"" + (right ? " text-anchor=\"end\"" : "") + ">" + XmlEscape(m.label) + " (" +
             Num(m.tMs - origin) + " ms)</text>\n";
    }

    // One bar per packet, its height by frame count.
    std::uint32_t most = 1;
    for (auto f : p.packetFrames)
        most = std::max(most, f);
    s += "<text x=\"" + Num(kLeft - 8) + "\" y=\"" + Num(kPacketY + 4) +
         "\" text-anchor=\"end\">packets</text>\n";
    for (std::size_t i = 0; i < p.packetMs.size(); ++i) {
        const double px = x(p.packetMs[i]);
        const double frames = i < p.packetFrames.size() ? p.packetFrames[i] : most;
        const double h = 4 + 18 * frames / most;
        s += "<rect class=\"packet\" x=\"" + Num(px - 1) + "\" y=\"" + Num(kPacketY + 10 - h) +
             "\" width=\"2\" height=\"" + Num(h) + "\" fill=\"#555\"/>\n";
    }
    s += "</g>\n";

    // The waveform: per pixel column the minimum and maximum of its samples.
    const double mid = kWaveTop + kWaveHeight / 2;
    const double seconds = static_cast<double>(p.samples.size()) / std::max<std::uint32_t>(p.sampleRate, 1);
    s += "<g id=\"waveform\">\n";
    s += "<text x=\"" + Num(kLeft) + "\" y=\"" + Num(kWaveTop - 12) + "\" font-weight=\"bold\">speech read: " +
         std::to_string(p.samples.size()) + " samples, " + Num(seconds) + " s at " +
         std::to_string(p.sampleRate) + " Hz</text>\n";
    s += "<rect x=\"" + Num(kLeft) + "\" y=\"" + Num(kWaveTop) + "\" width=\"" + Num(kPlotWidth) +
         "\" height=\"" + Num(kWaveHeight) + "\" fill=\"#f6f8fa\" stroke=\"#ccc\"/>\n";
    s += "<line x1=\"" + Num(kLeft) + "\" y1=\"" + Num(mid) + "\" x2=\"" + Num(kLeft + kPlotWidth) +
         "\" y2=\"" + Num(mid) + "\" stroke=\"#ccc\"/>\n";
    if (!p.samples.empty()) {
        float peak = 1e-6f;
        for (float v : p.samples)
            peak = std::max(peak, std::fabs(v));
        const int columns = static_cast<int>(kPlotWidth);
        std::string path;
        for (int c = 0; c < columns; ++c) {
            const std::size_t a = p.samples.size() * c / columns;
            const std::size_t b = std::max(a + 1, p.samples.size() * (c + 1) / columns);
            float lo = p.samples[a], hi = p.samples[a];
            for (std::size_t i = a; i < b && i < p.samples.size(); ++i) {
                lo = std::min(lo, p.samples[i]);
                hi = std::max(hi, p.samples[i]);
            }
            const double cx = kLeft + c + 0.5;
            path += "M" + Num(cx) + " " + Num(mid - hi / peak * kWaveHeight / 2 * 0.95) + "V" +
                    Num(mid - lo / peak * kWaveHeight / 2 * 0.95 + 0.5);
        }
        s += "<path d=\"" + path + "\" stroke=\"#1f77b4\" stroke-width=\"1\" fill=\"none\"/>\n";
        const double sstep = TickStep(seconds);
        for (double t = 0; t <= seconds + 1e-9; t += sstep) {
            const double tx = kLeft + t / seconds * kPlotWidth;
            s += "<text x=\"" + Num(tx) + "\" y=\"" + Num(kWaveTop + kWaveHeight + 16) +
                 "\" text-anchor=\"middle\" fill=\"#444\">" + Label(t, sstep) + "</text>\n";
        }
        s += "<text x=\"" + Num(kLeft + kPlotWidth) + "\" y=\"" + Num(kWaveTop + kWaveHeight + 34) +
             "\" text-anchor=\"end\" fill=\"#444\">s of speech (scaled to its peak " + Num(peak * 100) +
             " %)</text>\n";
    }
    s += "</g>\n</svg>\n";
    return s;
}

} // namespace orv::tools
