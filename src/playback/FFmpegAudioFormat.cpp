#include "playback/FFmpegAudioFormat.h"

extern "C"
{
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <memory>
#include <optional>

namespace quorvin
{
namespace
{
constexpr int ioBufferBytes = 1 << 16;

/** Content that the demuxers recognise only this weakly is noise, not audio: a file of random
    bytes can look like a few MPEG frames in a row. */
constexpr int minimumProbeScore = AVPROBE_SCORE_MAX / 4;

/** What a lossy decoder decodes ahead of a seek target, so that its overlap and bit reservoir
    hold what they hold when decoding from the start: some frames, and at least this many bytes
    of the stream (an MP3 frame takes its data from up to 511 bytes of the frames before it,
    which at a low bit rate span dozens of frames). */
constexpr int prerollFrames = 4;
constexpr int prerollFrameSamples = 2048; // for codecs that do not say their frame size
constexpr int prerollBytes = 8192;

/** How far before its announced end the length measurement starts decoding. */
constexpr double tailSeconds = 0.25;

/** Seek attempts when the demuxer lands after the point asked for, each starting further back,
    the last one at the start. */
constexpr int seekAttempts = 4;

struct FormatCloser
{
    void operator() (AVFormatContext* context) const { avformat_close_input (&context); }
};

struct IoCloser
{
    void operator() (AVIOContext* context) const
    {
        av_freep (&context->buffer);
        avio_context_free (&context);
    }
};

struct CodecCloser
{
    void operator() (AVCodecContext* context) const { avcodec_free_context (&context); }
};

struct PacketCloser
{
    void operator() (AVPacket* packet) const { av_packet_free (&packet); }
};

struct FrameCloser
{
    void operator() (AVFrame* frame) const { av_frame_free (&frame); }
};

struct ResamplerCloser
{
    void operator() (SwrContext* context) const { swr_free (&context); }
};

int readFromStream (void* opaque, uint8_t* buffer, int size)
{
    const auto bytesRead = static_cast<juce::InputStream*> (opaque)->read (buffer, size);
    return bytesRead > 0 ? bytesRead : AVERROR_EOF;
}

int64_t seekInStream (void* opaque, int64_t offset, int whence)
{
    auto& stream = *static_cast<juce::InputStream*> (opaque);

    if (whence == AVSEEK_SIZE)
        return stream.getTotalLength();

    switch (whence & ~AVSEEK_FORCE)
    {
        case SEEK_SET: break;
        case SEEK_CUR: offset += stream.getPosition(); break;
        case SEEK_END: offset += stream.getTotalLength(); break;
        default: return AVERROR (EINVAL);
    }

    return stream.setPosition (offset) ? stream.getPosition() : AVERROR (EIO);
}

class FFmpegReader final : public juce::AudioFormatReader
{
public:
    explicit FFmpegReader (juce::InputStream* source)
        : juce::AudioFormatReader (source, "FFmpeg")
    {
        opened = open();
    }

    ~FFmpegReader() override
    {
        av_channel_layout_uninit (&resamplerLayout);
    }

    bool isOpen() const noexcept { return opened; }

    bool readSamples (int* const* destChannels, int numDestChannels, int startOffsetInDestBuffer,
                      juce::int64 startSampleInFile, int numSamples) override
    {
        if (startSampleInFile != readPosition)
            seekTo (startSampleInFile);

        for (int done = 0; done < numSamples;)
        {
            const auto position = startSampleInFile + done;
            const auto remaining = numSamples - done;

            if (position < 0 || position >= lengthInSamples)
            {
                const auto count = position < 0 ? static_cast<int> (std::min<juce::int64> (remaining, -position)) : remaining;
                clear (destChannels, numDestChannels, startOffsetInDestBuffer + done, count);
                done += count;
            }
            else if (position >= decodedEnd)
            {
                if (! decodeNextFrame())
                {
                    clear (destChannels, numDestChannels, startOffsetInDestBuffer + done, remaining);
                    done = numSamples;
                }
            }
            else if (position < decodedStart)
            {
                // A frame that could not be decoded leaves silence in its place.
                const auto count = static_cast<int> (std::min<juce::int64> (remaining, decodedStart - position));
                clear (destChannels, numDestChannels, startOffsetInDestBuffer + done, count);
                done += count;
            }
            else
            {
                const auto available = std::min (decodedEnd, lengthInSamples) - position;
                const auto count = static_cast<int> (std::min<juce::int64> (remaining, available));
                copyDecoded (destChannels, numDestChannels, startOffsetInDestBuffer + done,
                             static_cast<int> (position - decodedStart), count);
                done += count;
            }
        }

        readPosition = startSampleInFile + numSamples;
        return true;
    }

private:
    bool open()
    {
        auto* ioBuffer = static_cast<unsigned char*> (av_malloc (ioBufferBytes));
        if (ioBuffer == nullptr)
            return false;

        io.reset (avio_alloc_context (ioBuffer, ioBufferBytes, 0, input, readFromStream, nullptr, seekInStream));
        if (io == nullptr)
        {
            av_free (ioBuffer);
            return false;
        }

        const AVInputFormat* container = nullptr;
        if (av_probe_input_buffer2 (io.get(), &container, "", nullptr, 0, 0) < minimumProbeScore)
            return false;

        auto* context = avformat_alloc_context();
        if (context == nullptr)
            return false;

        context->pb = io.get();
        context->flags |= AVFMT_FLAG_CUSTOM_IO;

        if (avformat_open_input (&context, "", container, nullptr) < 0)
            return false; // the context is freed on failure

        format.reset (context);

        if (avformat_find_stream_info (context, nullptr) < 0)
            return false;

        const AVCodec* decoder = nullptr;
        const auto streamIndex = av_find_best_stream (context, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        if (streamIndex < 0 || decoder == nullptr)
            return false;

        stream = context->streams[streamIndex];
        codec.reset (avcodec_alloc_context3 (decoder));
        if (codec == nullptr || avcodec_parameters_to_context (codec.get(), stream->codecpar) < 0)
            return false;

        codec->pkt_timebase = stream->time_base;
        codec->thread_count = 1;

        if (avcodec_open2 (codec.get(), decoder, nullptr) < 0 || codec->sample_rate <= 0
            || codec->ch_layout.nb_channels <= 0)
            return false;

        packet.reset (av_packet_alloc());
        frame.reset (av_frame_alloc());
        if (packet == nullptr || frame == nullptr)
            return false;

        sampleRate = codec->sample_rate;
        numChannels = static_cast<unsigned int> (codec->ch_layout.nb_channels);
        bitsPerSample = 32;
        usesFloatingPointData = true;
        preroll = prerollFor (*codec, *stream->codecpar, context->bit_rate);

        // The first sample the decoder gives is where the audio starts: it has already dropped
        // the encoder delay that the file records.
        if (! decodeNextFrame())
            return false;

        origin = decodedStart;
        if (firstPacketTimestamp == AV_NOPTS_VALUE)
            firstPacketTimestamp = av_rescale_q (origin, AVRational { 1, static_cast<int> (sampleRate) }, stream->time_base);

        lengthInSamples = measureEnd();
        return true;
    }

    static juce::int64 prerollFor (const AVCodecContext& context, const AVCodecParameters& parameters, int64_t fileBitRate)
    {
        const auto* descriptor = avcodec_descriptor_get (context.codec_id);
        if (descriptor != nullptr && (descriptor->props & AV_CODEC_PROP_LOSSLESS) != 0)
            return parameters.seek_preroll;

        const auto frameSamples = juce::int64 { context.frame_size > 0 ? context.frame_size : prerollFrameSamples };
        const auto bitRate = parameters.bit_rate > 0 ? parameters.bit_rate : fileBitRate;
        const auto reservoirSamples = bitRate > 0 ? prerollBytes * 8 * juce::int64 { context.sample_rate } / bitRate : 0;
        return parameters.seek_preroll + std::max (prerollFrames * frameSamples, reservoirSamples);
    }

    /** The end of the audio: decoded from shortly before the announced end to the last frame,
        so that the padding the file marks is dropped; no later than the container's own account
        of the stream, which is where an MP4 edit list cuts the last frame. A file cut short is
        decoded from the start when nothing decodes near the end it announces. */
    juce::int64 measureEnd()
    {
        const auto announcedEnd = announcedStreamEnd();
        const auto tailStart = announcedEnd.has_value()
                                   ? std::max<juce::int64> (0, *announcedEnd - static_cast<juce::int64> (tailSeconds * sampleRate))
                                   : 0;
        auto decoding = seekTo (tailStart) || (tailStart > 0 && seekTo (0));
        auto end = juce::int64 { 0 };

        while (decoding)
        {
            end = std::max (end, decodedEnd);
            decoding = decodeNextFrame();
        }

        if (announcedEnd.has_value() && format->duration_estimation_method != AVFMT_DURATION_FROM_BITRATE)
            end = std::min (end, *announcedEnd);

        readPosition = -1;
        return end;
    }

    std::optional<juce::int64> announcedStreamEnd() const
    {
        if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0)
            return std::nullopt;

        const auto start = stream->start_time == AV_NOPTS_VALUE ? 0 : stream->start_time;
        return toSamples (start + stream->duration) - origin;
    }

    /** Positions the decoder so that its next frames lead up to `target` with the preroll decoded
        before it, and decodes the first of them. False when no frame follows. */
    bool seekTo (juce::int64 target)
    {
        readPosition = target;

        for (int attempt = 0;; ++attempt)
        {
            // Each attempt starts further back. The last one, and one that would reach back to the
            // track's start, start at the stream's first packet: an AAC priming frame sits before
            // the track and prepares the decoder for its first samples.
            const auto back = preroll + (attempt == 0 ? 0 : static_cast<juce::int64> (sampleRate) << (attempt - 1));
            const auto fromStart = attempt + 1 == seekAttempts || target - back <= 0;
            const auto from = fromStart ? std::nullopt : std::optional<juce::int64> (target - back);
            const auto sought = seekDemuxer (from);

            if (sought && ! decodeNextFrame())
                return false;

            if (sought && (fromStart || decodedStart <= *from))
                return true;

            if (fromStart)
                return false;
        }
    }

    /** Moves the demuxer to the packet at or before `from`, or to the stream's first packet. */
    bool seekDemuxer (std::optional<juce::int64> from)
    {
        const auto timestamp = from.has_value() ? av_rescale_q (*from + origin, AVRational { 1, static_cast<int> (sampleRate) }, stream->time_base)
                                                : firstPacketTimestamp;
        const auto sought = av_seek_frame (format.get(), stream->index, timestamp, AVSEEK_FLAG_BACKWARD) >= 0;
        avcodec_flush_buffers (codec.get());
        drained = false;
        decodedStart = decodedEnd = from.value_or (0);
        return sought;
    }

    /** Decodes the next frame into `decoded`, placed by its timestamp. False at the end. */
    bool decodeNextFrame()
    {
        for (;;)
        {
            const auto received = avcodec_receive_frame (codec.get(), frame.get());

            if (received == 0)
            {
                if (convertFrame())
                    return true;

                continue;
            }

            if (received == AVERROR_EOF || drained)
                return false;

            feedDecoder();
        }
    }

    /** Sends the next packet of the stream, or the end of the stream; a packet the decoder
        refuses is left out. */
    void feedDecoder()
    {
        while (av_read_frame (format.get(), packet.get()) >= 0)
        {
            const bool ours = packet->stream_index == stream->index;

            if (ours)
            {
                if (firstPacketTimestamp == AV_NOPTS_VALUE)
                    firstPacketTimestamp = packet->pts;

                avcodec_send_packet (codec.get(), packet.get());
            }

            av_packet_unref (packet.get());

            if (ours)
                return;
        }

        avcodec_send_packet (codec.get(), nullptr);
        drained = true;
    }

    bool convertFrame()
    {
        const auto count = frame->nb_samples;

        if (count <= 0 || ! prepareResampler())
        {
            av_frame_unref (frame.get());
            return false;
        }

        decoded.setSize (static_cast<int> (numChannels), count, false, false, true);
        const auto converted = swr_convert (resampler.get(), reinterpret_cast<uint8_t**> (const_cast<float**> (decoded.getArrayOfWritePointers())),
                                            count, const_cast<const uint8_t**> (frame->extended_data), count);

        const auto timestamp = frame->best_effort_timestamp;
        av_frame_unref (frame.get());

        if (converted <= 0)
            return false;

        decodedStart = timestamp == AV_NOPTS_VALUE ? decodedEnd : toSamples (timestamp) - origin;
        decodedEnd = decodedStart + converted;
        return true;
    }

    /** A converter from the frame's sample format and channels to planar float in the reader's
        channels; made again only when the decoder changes its output. */
    bool prepareResampler()
    {
        if (resampler != nullptr && frame->format == resamplerFormat
            && av_channel_layout_compare (&frame->ch_layout, &resamplerLayout) == 0)
            return true;

        AVChannelLayout inputLayout {};
        if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC)
            av_channel_layout_default (&inputLayout, frame->ch_layout.nb_channels);
        else if (av_channel_layout_copy (&inputLayout, &frame->ch_layout) < 0)
            return false;

        AVChannelLayout outputLayout {};
        av_channel_layout_default (&outputLayout, static_cast<int> (numChannels));

        SwrContext* context = nullptr;
        const auto made = swr_alloc_set_opts2 (&context, &outputLayout, AV_SAMPLE_FMT_FLTP, frame->sample_rate,
                                               &inputLayout, static_cast<AVSampleFormat> (frame->format),
                                               frame->sample_rate, 0, nullptr);
        av_channel_layout_uninit (&inputLayout);
        av_channel_layout_uninit (&outputLayout);
        resampler.reset (context);

        if (made < 0 || swr_init (context) < 0)
        {
            resampler.reset();
            return false;
        }

        resamplerFormat = frame->format;
        av_channel_layout_uninit (&resamplerLayout);
        return av_channel_layout_copy (&resamplerLayout, &frame->ch_layout) >= 0;
    }

    juce::int64 toSamples (int64_t timestamp) const
    {
        return av_rescale_q (timestamp, stream->time_base, AVRational { 1, static_cast<int> (sampleRate) });
    }

    void copyDecoded (int* const* destChannels, int numDestChannels, int destOffset, int sourceOffset, int count) const
    {
        for (int channel = 0; channel < numDestChannels; ++channel)
        {
            if (destChannels[channel] == nullptr)
                continue;

            auto* dest = reinterpret_cast<float*> (destChannels[channel]) + destOffset;

            if (channel < decoded.getNumChannels())
                std::copy_n (decoded.getReadPointer (channel, sourceOffset), count, dest);
            else
                std::fill_n (dest, count, 0.0f);
        }
    }

    static void clear (int* const* destChannels, int numDestChannels, int destOffset, int count)
    {
        for (int channel = 0; channel < numDestChannels; ++channel)
            if (destChannels[channel] != nullptr)
                std::fill_n (reinterpret_cast<float*> (destChannels[channel]) + destOffset, count, 0.0f);
    }

    // Declared in the order they depend on each other, so they are closed in reverse.
    std::unique_ptr<AVIOContext, IoCloser> io;
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    std::unique_ptr<AVPacket, PacketCloser> packet;
    std::unique_ptr<AVFrame, FrameCloser> frame;
    std::unique_ptr<SwrContext, ResamplerCloser> resampler;
    AVStream* stream = nullptr;
    int resamplerFormat = -1;
    AVChannelLayout resamplerLayout {};

    juce::AudioBuffer<float> decoded;
    juce::int64 decodedStart = 0; // where `decoded` sits on the track, in samples from its start
    juce::int64 decodedEnd = 0;
    juce::int64 origin = 0;       // the stream's timestamp of the track's first sample, in samples
    int64_t firstPacketTimestamp = AV_NOPTS_VALUE; // of the first packet read, before any seek
    juce::int64 preroll = 0;
    juce::int64 readPosition = -1;
    bool drained = false;
    bool opened = false;
};

} // namespace

FFmpegAudioFormat::FFmpegAudioFormat()
    : juce::AudioFormat ("FFmpeg", juce::StringArray { ".mp3", ".m4a", ".mp4", ".aac", ".alac", ".opus", ".ogg", ".oga",
                                                       ".au", ".snd", ".aif", ".aiff", ".aifc", ".wav", ".caf", ".mka",
                                                       ".webm", ".wma", ".ac3", ".mp2" })
{
    // FFmpeg's diagnostics would go to standard error, which carries only the engine's lines.
    av_log_set_level (AV_LOG_QUIET);
}

bool FFmpegAudioFormat::canHandleFile (const juce::File&)
{
    return true;
}

juce::Array<int> FFmpegAudioFormat::getPossibleSampleRates() { return {}; }
juce::Array<int> FFmpegAudioFormat::getPossibleBitDepths() { return {}; }
bool FFmpegAudioFormat::canDoStereo() { return true; }
bool FFmpegAudioFormat::canDoMono() { return true; }
bool FFmpegAudioFormat::isCompressed() { return true; }

juce::AudioFormatReader* FFmpegAudioFormat::createReaderFor (juce::InputStream* sourceStream, bool deleteStreamIfOpeningFails)
{
    if (sourceStream == nullptr)
        return nullptr;

    auto reader = std::make_unique<FFmpegReader> (sourceStream);

    if (reader->isOpen())
        return reader.release();

    if (! deleteStreamIfOpeningFails)
        reader->input = nullptr;

    return nullptr;
}

juce::AudioFormatWriter* FFmpegAudioFormat::createWriterFor (juce::OutputStream*, double, unsigned int, int,
                                                             const juce::StringPairArray&, int)
{
    return nullptr;
}

} // namespace quorvin
