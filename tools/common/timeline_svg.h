// The picture of one detection: a timeline of what happened (armed, keyword
// heard, client woken, stream opened, each packet) above the waveform of the
// speech that was read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orv::tools {

struct TimelineMark
{
    std::string label;
    double tMs = 0;
};

struct TimelinePicture
{
    std::string title;
    std::string subtitle;                    // one line under the title
    std::vector<TimelineMark> marks;         // events, in ms on one clock
    std::vector<double> packetMs;            // when each packet was read, same clock
    std::vector<std::uint32_t> packetFrames; // its frame count (same length)
    std::span<const float> samples;          // the speech read
    std::uint32_t sampleRate = 16000;
};

// A self-contained SVG document.
std::string RenderTimelineSvg(const TimelinePicture& picture);

// Text with the characters that XML reserves escaped.
std::string XmlEscape(const std::string& text);

} // namespace orv::tools
