/*
 * Turns a decoding result into fixed English text; the strings are literals, so callers may keep
 * the pointer and must not free it.
 */
#include "audio/decode/result.h"

namespace tavrosen::audio {

const char* result_description(Result result) {
    switch (result) {
        case Result::Success: return "No error";
        case Result::Error: return "Unknown error";
        case Result::InvalidArgs: return "Invalid argument";
        case Result::InvalidOperation: return "Invalid operation";
        case Result::OutOfMemory: return "Out of memory";
        case Result::DoesNotExist: return "Resource does not exist";
        case Result::InvalidFile: return "Invalid file";
        case Result::TooBig: return "Too large";
        case Result::AtEnd: return "At end";
        case Result::Busy: return "Device or resource busy";
        case Result::IoError: return "Input/output error";
        case Result::BadSeek: return "Illegal seek";
        case Result::NotImplemented: return "Not implemented";
        case Result::InvalidData: return "Invalid data";
        case Result::NoBackend: return "No backend";
    }
    // Reached only by a value that matches no enumerator, such as -5 cast to Result. With no
    // default label above, compilers can warn when a new enumerator lacks a case.
    return "Unknown error";
}

}  // namespace tavrosen::audio
