#pragma once
// The framing of the terminal's input, apart from the port and the clock:
// bytes, and the monotonic moment of the look at the line that found them,
// go in; a frame or a frame error comes out. A frame is "Z" and sixteen
// bytes; a frame is whole only when exactly sixteen bytes followed its
// marker by the deadline.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// At most this much of a packet after its marker begins a frame.
inline constexpr size_t FrameStartLimit = 200;
// Longer than any valid frame could make the collected text: bytes past it
// are dropped, so a flood on the line cannot grow it.
inline constexpr size_t CollectedTextLimit = 4096;
inline constexpr size_t FrameBytes = 16;

// What followed the first "Z" of a packet of the marker search (at most
// FrameStartLimit bytes); nothing when the packet holds no marker.
std::optional<std::string> FrameStart(std::string_view packet);

enum class FrameState { Collecting, Whole, Error };

// One frame's collection, from what followed its marker to a deadline.
class FrameCollector {
public:
    FrameCollector(std::string start, int64_t deadlineMs);
    // The bytes (possibly none) of a look at the line that began at atMs. A
    // look that began at or past the deadline is the last: the frame is an
    // error, whatever it brought.
    void Feed(std::string_view bytes, int64_t atMs);
    FrameState State() const { return state_; }
    // The bytes collected so far (at most CollectedTextLimit).
    const std::string& Text() const { return text_; }

private:
    std::string text_;
    int64_t deadlineMs_;
    FrameState state_ = FrameState::Collecting;
};

// Frames one after another in bytes that came while none was collected
// (during an online wait): each "Z" and the sixteen bytes after it, the
// bytes before a marker dropped as the marker search drops them.
class FrameSplitter {
public:
    void Feed(std::string_view bytes);
    // Whether the last marker's sixteen bytes have not all come yet, and
    // how many of them have.
    bool Unfinished() const { return inFrame_; }
    size_t UnfinishedBytes() const { return inFrame_ ? frame_.size() : 0; }
    // The whole frames so far, in order, sixteen bytes each.
    const std::vector<std::string>& Whole() const { return whole_; }

private:
    std::vector<std::string> whole_;
    std::string frame_;
    bool inFrame_ = false;
};
