/*
 * Counts the deferral scopes open on the current thread, so nested ones end with the outermost.
 */
#include "audio/decode/read_deferral.h"

namespace tavrosen::audio {

namespace {
thread_local int t_deferral_depth = 0;
}  // namespace

ReadDeferral::ReadDeferral() { ++t_deferral_depth; }
ReadDeferral::~ReadDeferral() { --t_deferral_depth; }

bool reads_are_deferrable() { return t_deferral_depth > 0; }

}  // namespace tavrosen::audio
