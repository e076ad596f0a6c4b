#include "audio/decode/ffmpeg_source.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/regular_file.h"
#include "base/util.h"
#include "audio/decode/background_work.h"
#include "audio/decode/ffmpeg_log.h"
#include "audio/decode/silent_source.h"

namespace tavrosen::audio {

namespace detail {

namespace {

struct RawFormat {
    std::string_view extension;
    const char* format;
};

// File extensions that name a raw stream FFmpeg cannot recognise by probing.
constexpr std::array<RawFormat, 40> kRawFormats = {{
    {".pcm", "s16le"},   {".raw", "s16le"},   {".s8", "s8"},       {".s16", "s16le"},   {".s16le", "s16le"},
    {".s16be", "s16be"}, {".s24le", "s24le"}, {".s24be", "s24be"}, {".s32le", "s32le"}, {".s32be", "s32be"},
    {".u16le", "u16le"}, {".u16be", "u16be"}, {".u24le", "u24le"}, {".u24be", "u24be"}, {".u32le", "u32le"},
    {".u32be", "u32be"}, {".f32le", "f32le"}, {".f32be", "f32be"}, {".f64le", "f64le"}, {".f64be", "f64be"},
    {".al", "alaw"},     {".alaw", "alaw"},   {".ul", "mulaw"},    {".ulaw", "mulaw"},  {".mulaw", "mulaw"},
    {".amr", "amr"},     {".awb", "amrwb"},   {".aptx", "aptx"},   {".c2", "codec2"},   {".u8", "u8"},
    {".g722", "g722"},   {".g723", "g723_1"}, {".g726", "g726"},   {".g729", "g729"},   {".gsm", "gsm"},
    {".ilbc", "ilbc"},   {".lbc", "ilbc"},    {".lc3", "lc3"},     {".qcp", "qcp"},     {".sbc", "sbc"},
}};

}  // namespace

const char* raw_demuxer_name(const std::filesystem::path& path) {
    const std::string name = path.filename().string();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos) return nullptr;
    // Not lower_extension: a name such as ".pcm" still names its format here.
    const std::string ext = util::ascii_lower(std::string_view(name).substr(dot));
    for (const RawFormat& raw : kRawFormats)
        if (raw.extension == ext) return raw.format;
    return nullptr;
}

}  // namespace detail

namespace {

Result map_error(int error) {
    if (error == AVERROR(ENOMEM)) return Result::OutOfMemory;
    if (error == AVERROR(ENOENT)) return Result::DoesNotExist;
    return Result::InvalidFile;
}

const AVInputFormat* raw_input_format(const std::filesystem::path& path) {
    const char* name = detail::raw_demuxer_name(path);
    // A table entry this FFmpeg build lacks gives none: FFmpeg probes.
    return name != nullptr ? av_find_input_format(name) : nullptr;
}

// FFmpeg reads the file through a descriptor of ours: opened and checked
// once (util::open_regular_file), never again by name, so a name swapped
// for a FIFO after the check cannot block the open.
struct FdInput {
    explicit FdInput(core::UniqueFd f) : fd(std::move(f)) {}
    core::UniqueFd fd;
};

int fd_read(void* opaque, std::uint8_t* buf, int size) {
    const int fd = static_cast<FdInput*>(opaque)->fd.get();
    for (;;) {
        const ssize_t n = ::read(fd, buf, static_cast<std::size_t>(size));
        if (n > 0) return static_cast<int>(n);
        if (n == 0) return AVERROR_EOF;
        if (errno != EINTR) return AVERROR(errno);
    }
}

std::int64_t fd_seek(void* opaque, std::int64_t offset, int whence) {
    const int fd = static_cast<FdInput*>(opaque)->fd.get();
    if ((whence & AVSEEK_SIZE) != 0) {
        struct stat st{};
        return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : AVERROR(errno);
    }
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return at >= 0 ? static_cast<std::int64_t>(at) : AVERROR(errno);
}

constexpr int kAvioBufferBytes = 32768;

// An AVIOContext that owns the descriptor; null (the descriptor closed) when
// FFmpeg has no memory for it.
AVIOContext* fd_avio(core::UniqueFd fd) {
    auto* input = new (std::nothrow) FdInput(std::move(fd));
    if (input == nullptr) return nullptr;
    auto* buffer = static_cast<std::uint8_t*>(av_malloc(kAvioBufferBytes));
    AVIOContext* pb = buffer != nullptr
                          ? avio_alloc_context(buffer, kAvioBufferBytes, 0, input, &fd_read, nullptr, &fd_seek)
                          : nullptr;
    if (pb == nullptr) {
        av_free(buffer);
        delete input;
        return nullptr;
    }
    return pb;
}

void close_fd_avio(AVIOContext** pb) {
    if (*pb == nullptr) return;
    delete static_cast<FdInput*>((*pb)->opaque);
    av_freep(&(*pb)->buffer);
    avio_context_free(pb);
}

// A file a demuxer opens on its own (a reference, a list entry): local,
// read-only and checked like the first.
int fd_io_open(AVFormatContext*, AVIOContext** pb, const char* url, int flags, AVDictionary**) {
    if ((flags & AVIO_FLAG_WRITE) != 0 || url == nullptr) return AVERROR(EPERM);
    std::string_view name(url);
    if (name.starts_with("file:")) name.remove_prefix(5);
    else if (name.find("://") != std::string_view::npos) return AVERROR(EPERM);
    std::error_code ec;
    core::UniqueFd fd = util::open_regular_file(std::filesystem::path(std::string(name)), ec);
    if (!fd) return ec == util::not_regular_file_error() ? AVERROR(EPERM) : AVERROR(ENOENT);
    *pb = fd_avio(std::move(fd));
    return *pb != nullptr ? 0 : AVERROR(ENOMEM);
}

int fd_io_close(AVFormatContext*, AVIOContext* pb) {
    close_fd_avio(&pb);
    return 0;
}

// Closes the input and the descriptor it reads.
void close_input(AVFormatContext** format) {
    if (*format == nullptr) return;
    AVIOContext* pb = (*format)->pb;
    avformat_close_input(format);
    close_fd_avio(&pb);
}

// Opens path with FFmpeg over a descriptor of ours (see FdInput); the files
// a demuxer opens itself go the same way.
int open_input(const std::filesystem::path& path, AVFormatContext** format) {
    std::error_code ec;
    core::UniqueFd fd = util::open_regular_file(path, ec);
    if (!fd) return ec == util::not_regular_file_error() ? AVERROR(EPERM) : AVERROR(ENOENT);
    const std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec) return AVERROR(ENOENT);
    AVFormatContext* context = avformat_alloc_context();
    if (context == nullptr) return AVERROR(ENOMEM);
    context->pb = fd_avio(std::move(fd));
    if (context->pb == nullptr) {
        avformat_free_context(context);
        return AVERROR(ENOMEM);
    }
    AVIOContext* pb = context->pb;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = &fd_io_open;
    context->io_close2 = &fd_io_close;
    // No protocol opens anything, here or in a context a demuxer makes of
    // its own (it inherits the list): what it names goes through io_open.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    // The name is only the demuxers' hint (an extension) and the base of
    // the files they name.
    const int r = avformat_open_input(&context, absolute.c_str(), raw_input_format(path), &options);
    av_dict_free(&options);
    // A failed open frees the context but leaves a custom pb to its owner.
    if (r < 0) close_fd_avio(&pb);
    else *format = context;
    return r;
}

bool is_pcm(AVCodecID id) { return id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT; }

// One PCM stream whose header gave its rate, channels and length (a WAV, an
// AIFF): nothing is left for FFmpeg's analysis of its packets, which costs
// such a file 10-15 ms, most of what opening it takes. An idle cue is
// opened again on the decode thread when it plays, where that is too long.
bool header_describes_pcm(const AVFormatContext* format) {
    if ((format->ctx_flags & AVFMTCTX_NOHEADER) != 0 || format->nb_streams != 1) return false;
    const AVStream* stream = format->streams[0];
    const AVCodecParameters* par = stream->codecpar;
    return par->codec_type == AVMEDIA_TYPE_AUDIO && is_pcm(par->codec_id) && par->sample_rate > 0 &&
           par->ch_layout.nb_channels > 0 && stream->duration > 0 && stream->duration != AV_NOPTS_VALUE;
}

bool is_real_video(const AVStream* stream) {
    const AVCodecParameters* par = stream->codecpar;
    return par->codec_type == AVMEDIA_TYPE_VIDEO && par->codec_id != AV_CODEC_ID_NONE &&
           (stream->disposition & AV_DISPOSITION_ATTACHED_PIC) == 0;
}

class FfmpegDataSource final : public DataSource {
public:
    FfmpegDataSource() = default;
    ~FfmpegDataSource() override { close(); }
    FfmpegDataSource(const FfmpegDataSource&) = delete;
    FfmpegDataSource& operator=(const FfmpegDataSource&) = delete;

    // Steps after the input is open; an FFmpeg error code on failure.
    int open_stream(AVFormatContext* format, int stream_index);

    Result read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) override;
    Result seek(std::uint64_t frame) override;
    DataFormat format() const override { return DataFormat{channels_, sample_rate_}; }
    Result cursor(std::uint64_t& frame) const override {
        frame = cursor_;
        return Result::Success;
    }
    Result length(std::uint64_t& frames) const override {
        if (length_frames_ == 0) return Result::NotImplemented;
        frames = length_frames_;
        return Result::Success;
    }
    // Only PCM counts its frames exactly; compressed durations may be estimated.
    bool length_is_exact() const override { return pcm_ && length_frames_ != 0; }

    void set_data_offset(std::int64_t offset) { data_offset_ = offset; }
    // Releases every FFmpeg object (the format context too).
    void close();

private:
    static constexpr int kEnd = 1;
    static constexpr int kFrame = 0;

    int decode_next();
    std::uint64_t preroll_frames() const;
    int receive_packet();
    int configure_converter(const AVChannelLayout& in_layout, AVSampleFormat in_format, int in_rate);

    AVFormatContext* format_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    SwrContext* swr_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_index_ = -1;
    std::uint32_t channels_ = 0;
    std::uint32_t sample_rate_ = 0;
    std::uint64_t cursor_ = 0;
    std::uint64_t length_frames_ = 0;
    bool pcm_ = false;
    std::uint64_t end_frame_ = std::numeric_limits<std::uint64_t>::max();  // nothing is delivered from here on
    std::uint64_t seek_target_ = 0;
    std::uint64_t skip_frames_ = 0;
    bool trim_pending_ = false;
    bool input_ended_ = false;
    bool decoder_flushed_ = false;
    // A decoding error met while a seek ran up to its target, for the next read.
    int seek_error_ = 0;
    std::vector<float> pending_;
    std::uint64_t pending_frames_ = 0;
    std::uint64_t pending_offset_ = 0;

    // Output layout (the stream's) and the input the converter was set up
    // for: a stream may change its layout or format mid-way.
    AVChannelLayout layout_{};
    AVChannelLayout converter_in_layout_{};
    int converter_in_format_ = -1;
    int converter_in_rate_ = 0;
    // Byte offset of the first data after the container header: where a seek
    // that the container cannot do rewinds to.
    std::int64_t data_offset_ = 0;
};

void FfmpegDataSource::close() {
    swr_free(&swr_);
    av_frame_free(&frame_);
    av_packet_free(&packet_);
    avcodec_free_context(&codec_);
    close_input(&format_);
    av_channel_layout_uninit(&layout_);
    av_channel_layout_uninit(&converter_in_layout_);
    std::vector<float>().swap(pending_);
}

int FfmpegDataSource::configure_converter(const AVChannelLayout& in_layout, AVSampleFormat in_format, int in_rate) {
    swr_free(&swr_);
    // FFmpeg 5.1 takes the layouts by non-const pointer but only reads them.
    int r = swr_alloc_set_opts2(&swr_, &layout_, AV_SAMPLE_FMT_FLT, static_cast<int>(sample_rate_),
                                const_cast<AVChannelLayout*>(&in_layout), in_format, in_rate, 0, nullptr);
    if (r < 0) return r;
    if ((r = swr_init(swr_)) < 0) return r;
    av_channel_layout_uninit(&converter_in_layout_);
    if ((r = av_channel_layout_copy(&converter_in_layout_, &in_layout)) < 0) return r;
    converter_in_format_ = in_format;
    converter_in_rate_ = in_rate;
    return 0;
}

int FfmpegDataSource::open_stream(AVFormatContext* format, int stream_index) {
    format_ = format;
    stream_index_ = stream_index;
    const AVStream* stream = format_->streams[stream_index_];
    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (decoder == nullptr) return AVERROR_DECODER_NOT_FOUND;
    codec_ = avcodec_alloc_context3(decoder);
    if (codec_ == nullptr) return AVERROR(ENOMEM);
    int r = avcodec_parameters_to_context(codec_, stream->codecpar);
    if (r < 0) return r;
    codec_->pkt_timebase = stream->time_base;
    if ((r = avcodec_open2(codec_, decoder, nullptr)) < 0) return r;

    sample_rate_ = codec_->sample_rate > 0 ? static_cast<std::uint32_t>(codec_->sample_rate) : 0;
    channels_ = codec_->ch_layout.nb_channels > 0 ? static_cast<std::uint32_t>(codec_->ch_layout.nb_channels) : 0;
    if (sample_rate_ == 0 || channels_ == 0) return AVERROR_INVALIDDATA;

    if (codec_->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
        r = av_channel_layout_copy(&layout_, &codec_->ch_layout);
    else
        av_channel_layout_default(&layout_, static_cast<int>(channels_));
    if (r < 0) return r;
    if ((r = configure_converter(layout_, codec_->sample_fmt, codec_->sample_rate)) < 0) return r;
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (packet_ == nullptr || frame_ == nullptr) return AVERROR(ENOMEM);

    pcm_ = is_pcm(stream->codecpar->codec_id);
    if (stream->duration > 0 && stream->duration != AV_NOPTS_VALUE) {
        length_frames_ = static_cast<std::uint64_t>(
            av_rescale_q(stream->duration, stream->time_base, AVRational{1, static_cast<int>(sample_rate_)}));
        // Ogg Opus counts its pre-skip, which the decoder drops.
        const auto padding = static_cast<std::uint64_t>(std::max(stream->codecpar->initial_padding, 0));
        if (padding < length_frames_) length_frames_ -= padding;
        // MP4 durations come from the sample tables and the edit list, exact to
        // the sample; FFmpeg trims the encoder's priming but not its padding at
        // the end, so the source stops at the duration itself.
        if (std::strstr(format_->iformat->name, "mp4") != nullptr) end_frame_ = length_frames_;
    } else if (format_->duration > 0 && format_->duration != AV_NOPTS_VALUE) {
        length_frames_ = static_cast<std::uint64_t>(av_rescale(format_->duration, sample_rate_, AV_TIME_BASE));
    }
    return 0;
}

std::uint64_t FfmpegDataSource::preroll_frames() const {
    const AVCodecParameters* par = format_->streams[stream_index_]->codecpar;
    const std::uint64_t declared = par->seek_preroll > 0 ? static_cast<std::uint64_t>(par->seek_preroll) : 0;
    const std::uint64_t frames = codec_->frame_size > 0 ? 4 * static_cast<std::uint64_t>(codec_->frame_size) : 0;
    return std::max({declared, frames, std::uint64_t{4096}});
}

// Reads packets until one of the chosen stream went to the codec, or the
// input ended (kEnd), or an error.
int FfmpegDataSource::receive_packet() {
    for (;;) {
        int r = av_read_frame(format_, packet_);
        if (r == AVERROR_EOF) {
            input_ended_ = true;
            return kEnd;
        }
        if (r < 0) return r;
        if (packet_->stream_index != stream_index_) {
            av_packet_unref(packet_);
            continue;
        }
        r = avcodec_send_packet(codec_, packet_);
        av_packet_unref(packet_);
        return r < 0 ? r : kFrame;
    }
}

// Decodes the next frame into pending_ (after any seek trimming): kFrame
// when frames are waiting there, kEnd at the end, or an FFmpeg error.
int FfmpegDataSource::decode_next() {
    const AVStream* stream = format_->streams[stream_index_];
    for (;;) {
        // Running up to a seek target for a job nobody waits for any more.
        if ((skip_frames_ > 0 || trim_pending_) && background_job_cancelled()) return AVERROR_EXIT;
        int r = avcodec_receive_frame(codec_, frame_);
        if (r == AVERROR(EAGAIN)) {
            if (input_ended_) {
                if (decoder_flushed_) return kEnd;
                decoder_flushed_ = true;
                if ((r = avcodec_send_packet(codec_, nullptr)) < 0 && r != AVERROR_EOF) return r;
                continue;
            }
            if ((r = receive_packet()) < 0) return r;
            continue;
        }
        if (r == AVERROR_EOF) return kEnd;
        if (r < 0) return r;

        // The converter follows the frame: a layout, format or rate change
        // mid-stream is converted to the stream's opening format.
        if (frame_->format != converter_in_format_ || frame_->sample_rate != converter_in_rate_ ||
            av_channel_layout_compare(&frame_->ch_layout, &converter_in_layout_) != 0) {
            AVChannelLayout in{};
            if (frame_->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC)
                r = av_channel_layout_copy(&in, &frame_->ch_layout);
            else
                av_channel_layout_default(&in, frame_->ch_layout.nb_channels);
            if (r >= 0)
                r = configure_converter(in, static_cast<AVSampleFormat>(frame_->format), frame_->sample_rate);
            av_channel_layout_uninit(&in);
            if (r < 0) {
                av_frame_unref(frame_);
                return r;
            }
        }

        const int capacity = swr_get_out_samples(swr_, frame_->nb_samples);
        if (capacity <= 0) {
            av_frame_unref(frame_);
            continue;
        }
        const std::size_t needed = static_cast<std::size_t>(capacity) * channels_;
        if (pending_.size() < needed) pending_.resize(needed);
        auto* out = reinterpret_cast<std::uint8_t*>(pending_.data());
        const int converted = swr_convert(swr_, &out, capacity, const_cast<const std::uint8_t**>(frame_->extended_data),
                                          frame_->nb_samples);
        std::int64_t ts = frame_->best_effort_timestamp;
        if (ts == AV_NOPTS_VALUE) ts = frame_->pts;
        av_frame_unref(frame_);
        if (converted < 0) return converted;
        pending_frames_ = static_cast<std::uint64_t>(converted);
        pending_offset_ = 0;

        if (skip_frames_ > 0) {
            const std::uint64_t drop = std::min(skip_frames_, pending_frames_);
            pending_offset_ = drop;
            skip_frames_ -= drop;
        } else if (trim_pending_) {
            if (ts != AV_NOPTS_VALUE) {
                if (stream->start_time != AV_NOPTS_VALUE) ts -= stream->start_time;
                const std::int64_t start =
                    av_rescale_q(ts, stream->time_base, AVRational{1, static_cast<int>(sample_rate_)});
                const auto target = static_cast<std::int64_t>(seek_target_);
                const std::int64_t end = start + static_cast<std::int64_t>(pending_frames_);
                if (end <= target) {
                    pending_offset_ = pending_frames_;
                } else {
                    if (start < target) pending_offset_ = static_cast<std::uint64_t>(target - start);
                    trim_pending_ = false;
                }
            } else {
                trim_pending_ = false;
            }
        }
        if (pending_offset_ < pending_frames_) return kFrame;
    }
}

Result FfmpegDataSource::read(float* out, std::uint64_t frame_count, std::uint64_t& frames_read) {
    frames_read = 0;
    if (frame_count == 0) return Result::AtEnd;
    if (seek_error_ < 0) {
        const int error = std::exchange(seek_error_, 0);
        return map_error(error);
    }
    while (frames_read < frame_count && cursor_ < end_frame_) {
        const std::uint64_t available = pending_frames_ - pending_offset_;
        if (available > 0) {
            const std::uint64_t n = std::min({available, frame_count - frames_read, end_frame_ - cursor_});
            if (out != nullptr)
                std::memcpy(out + frames_read * channels_, pending_.data() + pending_offset_ * channels_,
                            n * channels_ * sizeof(float));
            pending_offset_ += n;
            cursor_ += n;
            frames_read += n;
            continue;
        }
        pending_frames_ = 0;
        pending_offset_ = 0;
        const int r = decode_next();
        if (r == kEnd) break;
        if (r < 0) return map_error(r);
    }
    return frames_read > 0 ? Result::Success : Result::AtEnd;
}

Result FfmpegDataSource::seek(std::uint64_t frame) {
    seek_error_ = 0;
    const AVStream* stream = format_->streams[stream_index_];
    const AVRational frames_base{1, static_cast<int>(sample_rate_)};
    const std::int64_t start = stream->start_time != AV_NOPTS_VALUE ? stream->start_time : 0;
    // Land early enough for the codec to settle (overlapping transforms, the
    // MP3 bit reservoir, Opus pre-roll, AAC priming before the first frame):
    // frames before the target are then trimmed by timestamp, so what follows
    // is what a continuous decode gives. Near the start that means before the
    // first packet, which the demuxers take as the very beginning.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max() / 2;
    const auto target = static_cast<std::int64_t>(std::min<std::uint64_t>(frame, kMax));
    const auto preroll = static_cast<std::int64_t>(preroll_frames());
    const std::int64_t landing = av_rescale_q(target - preroll, frames_base, stream->time_base);
    std::int64_t ts = landing <= kMax - start ? landing + start : kMax;
    bool rewound = false;
    int r = avformat_seek_file(format_, stream_index_, std::numeric_limits<std::int64_t>::min(), ts, ts, 0);
    if (r < 0 && ts < start) r = avformat_seek_file(format_, stream_index_, std::numeric_limits<std::int64_t>::min(), start, start, 0);
    if (r < 0) {
        if (format_->pb == nullptr || avio_seek(format_->pb, data_offset_, SEEK_SET) < 0) return map_error(r);
        avformat_flush(format_);
        rewound = true;
    }
    avcodec_flush_buffers(codec_);
    swr_close(swr_);
    if (swr_init(swr_) < 0) return Result::InvalidOperation;
    pending_frames_ = 0;
    pending_offset_ = 0;
    cursor_ = frame;
    seek_target_ = frame;
    trim_pending_ = !rewound;
    skip_frames_ = rewound ? frame : 0;
    input_ended_ = false;
    decoder_flushed_ = false;
    // Run up to the target here, on the thread that asked for the seek: after
    // a rewind that is decoding the file from its start, which must never
    // fall to the next read (the decode thread's).
    const int run_up = decode_next();
    seek_error_ = run_up < 0 ? run_up : 0;
    return Result::Success;
}

// Opens path with FFmpeg; a file without audio but with real video becomes a
// silent source as long as its picture.
Result open_ffmpeg(const std::filesystem::path& path, std::unique_ptr<DataSource>& source) {
    install_ffmpeg_log_route();
    AVFormatContext* format = nullptr;
    int r = open_input(path, &format);
    if (r < 0) return map_error(r);
    const std::int64_t data_offset = format->pb != nullptr ? avio_tell(format->pb) : 0;

    bool info_ok = header_describes_pcm(format);
    // Without the analysis FFmpeg would probe its first packets for another
    // codec stored as PCM at each read after a seek, growing the probe as it
    // goes: the least probe size ends that at once.
    if (info_ok) format->probesize = 32;
    else info_ok = avformat_find_stream_info(format, nullptr) >= 0;
    const int audio = info_ok ? av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0) : -1;
    if (audio < 0) {
        bool video = false;
        for (unsigned i = 0; i < format->nb_streams && !video; ++i) video = is_real_video(format->streams[i]);
        const std::int64_t duration = format->duration;
        close_input(&format);
        if (!video || duration <= 0 || duration == AV_NOPTS_VALUE) return Result::InvalidFile;
        const auto frames = static_cast<std::uint64_t>(av_rescale_rnd(duration, 48000, AV_TIME_BASE, AV_ROUND_NEAR_INF));
        return open_silent(frames, source);
    }

    auto* s = new (std::nothrow) FfmpegDataSource();
    if (s == nullptr) {
        close_input(&format);
        return Result::OutOfMemory;
    }
    std::unique_ptr<FfmpegDataSource> owned(s);
    if ((r = owned->open_stream(format, audio)) < 0) return map_error(r);  // owned closes format
    owned->set_data_offset(data_offset);
    source = std::move(owned);
    return Result::Success;
}

constexpr DecodingBackend kBackend{"ffmpeg", &open_ffmpeg};

}  // namespace

const DecodingBackend& ffmpeg_backend() { return kBackend; }

bool file_has_video_stream(const std::filesystem::path& path) {
    if (path.empty()) return false;
    install_ffmpeg_log_route();
    AVFormatContext* format = nullptr;
    if (open_input(path, &format) < 0) return false;
    // Streams the header names count even when probing their details fails,
    // as when such a file is opened for playback.
    avformat_find_stream_info(format, nullptr);
    bool video = false;
    for (unsigned i = 0; i < format->nb_streams && !video; ++i) video = is_real_video(format->streams[i]);
    close_input(&format);
    return video;
}

}  // namespace tavrosen::audio
