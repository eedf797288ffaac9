// The picture of one detection: a timeline of what happened (armed, keyword
// heard, client woken, stream opened, the end of the utterance found, stream
// closed), the packets' arrival intervals, and the waveform of the speech read,
// all on the timeline's one axis of time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orv::tools {

struct TimelineMark
{
    std::string label;
    double tMs = 0;
};

// A place in the speech read, in frames from its start.
struct SpeechMark
{
    std::string label;
    std::size_t frame = 0;
};

struct TimelinePicture
{
    std::string title;
    std::vector<std::string> notes;          // lines under the title
    std::vector<TimelineMark> marks;         // events, in ms on one clock
    std::vector<double> packetMs;            // when each packet was read, same clock
    std::vector<std::uint32_t> packetFrames; // its frame count (same length)
    // The speech read, packet after packet. The picture keeps its own copy, so
    // that a picture built from a temporary can still be drawn.
    std::vector<float> samples;
    std::uint32_t sampleRate = 16000;
    std::vector<SpeechMark> speechMarks;     // drawn on the waveform where they fall
};

// A self-contained SVG document.
std::string RenderTimelineSvg(const TimelinePicture& picture);

// Text with the characters that XML reserves escaped.
std::string XmlEscape(const std::string& text);

// How wide a line of text is drawn in the picture's sans-serif font, a little
// wider than it is, so that labels laid out by it do not touch.
double TextWidth(const std::string& text, double fontSize);

} // namespace orv::tools
