/*
 * Cuts sixteen-byte frames out of raw bytes in two ways. What FrameStart returns seeds a
 * FrameCollector, which is fed until it leaves Collecting and fails on surplus bytes;
 * FrameSplitter has no deadline and searches the surplus for the next marker.
 */
#include "terminal/frame_reader.h"

#include <algorithm>
#include <utility>

std::optional<std::string> FrameStart(std::string_view packet) {
    const size_t marker = packet.find('Z');
    if (marker == std::string_view::npos) return std::nullopt;
    // A marker that ends the packet gives an empty string, not nullopt.
    return std::string(packet.substr(marker + 1, FrameStartLimit));
}

FrameCollector::FrameCollector(std::string start, int64_t deadlineMs)
    : text_(std::move(start)), deadlineMs_(deadlineMs) {
    if (text_.size() > CollectedTextLimit) text_.resize(CollectedTextLimit);
    // Sixteen bytes at the start need no Feed; seventeen stay Collecting until the deadline makes
    // them an error.
    if (text_.size() == FrameBytes) state_ = FrameState::Whole;
}

void FrameCollector::Feed(std::string_view bytes, int64_t atMs) {
    if (state_ != FrameState::Collecting) return;
    if (text_.size() < CollectedTextLimit) text_ += bytes.substr(0, CollectedTextLimit - text_.size());
    // More than sixteen bytes never shrink back: only the deadline ends them.
    if (atMs >= deadlineMs_) state_ = FrameState::Error;
    else if (text_.size() == FrameBytes) state_ = FrameState::Whole;
}

void FrameSplitter::Feed(std::string_view bytes) {
    while (!bytes.empty()) {
        if (!inFrame_) {
            const size_t marker = bytes.find('Z');
            if (marker == std::string_view::npos) return;
            bytes.remove_prefix(marker + 1);
            inFrame_ = true;
            frame_.clear();
        }
        // A "Z" within the sixteen bytes is frame data.
        const size_t take = std::min(bytes.size(), FrameBytes - frame_.size());
        // frame_ lasts between calls: after ten bytes from one packet, the next adds at most six.
        frame_.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (frame_.size() == FrameBytes) {
            whole_.push_back(frame_);
            inFrame_ = false;
        }
    }
}
