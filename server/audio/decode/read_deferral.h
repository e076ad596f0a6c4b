#pragma once

namespace tavrosen::audio {

// The decode thread serves every cue in turn and must never wait for one of
// them. While a ReadDeferral lives on a thread, a source whose read would
// have to wait (a synth that another thread is rendering on, a playlist
// entry still being opened) returns Result::Busy with the frames it
// delivered so far; the caller keeps them and asks for the rest later.
// Everywhere else reads wait as usual.
class ReadDeferral {
public:
    ReadDeferral();
    ~ReadDeferral();
    ReadDeferral(const ReadDeferral&) = delete;
    ReadDeferral& operator=(const ReadDeferral&) = delete;
};

// True inside a ReadDeferral on this thread.
bool reads_are_deferrable();

}  // namespace tavrosen::audio
