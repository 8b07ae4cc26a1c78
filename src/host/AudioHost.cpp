#include "host/AudioHost.h"

#include "devices/DeviceCommands.h"
#include "devices/DeviceSetup.h"
#include "devices/SessionOptions.h"
#include "protocol/EventWriter.h"

#include <stdexcept>
#include <system_error>

namespace quorvin
{

AudioHost::AudioHost (juce::AudioDeviceManager& deviceManagerToUse, Threads threads)
    : manager (deviceManagerToUse),
      analysis (capture, [] (const juce::var& event) { writeEvent (event); },
                [this] (double streamSeconds) { return tracks.trackSecondsAt (streamSeconds); })
{
    // The manager reports success even when it found no device at all. A device type whose scan
    // or open was refused under load gets another look before the engine gives up.
    const auto noDevice = juce::String ("Desktop audio could not open an audio output device.");
    const auto error = retryDeviceOpen ([this, &noDevice]
    {
        const auto initialiseError = manager.initialise (0, 2, nullptr, true, {}, nullptr);

        if (initialiseError.isEmpty() && manager.getCurrentAudioDevice() == nullptr)
            return noDevice;

        return initialiseError;
    },
    [this] (const juce::String&)
    {
        for (auto* type : manager.getAvailableDeviceTypes())
            type->scanForDevices();

        return true;
    });

    if (error.isNotEmpty())
        throw std::runtime_error (error.toStdString());

    manager.addAudioCallback (this);

    if (threads == Threads::none)
        return;

    try
    {
        tracks.startStatusTicks();
        analysis.start();
    }
    catch (const std::system_error& threadError)
    {
        // Without the destructor, nothing else would stop what already runs.
        shutDown();
        throw std::system_error (threadError.code(), "thread constructor failed");
    }
}

AudioHost::~AudioHost()
{
    shutDown();
}

void AudioHost::shutDown()
{
    capture.setCapturing (false);
    analysis.stop();
    tracks.stopStatusTicks();
    tracks.disconnect();
    manager.removeAudioCallback (this);
    tracks.releaseTrack();
}

void AudioHost::load (const juce::String& sessionId, const juce::String& url)
{
    tracks.load (sessionId, url, outputLatencySeconds (manager));
}

void AudioHost::play() { tracks.play(); }
void AudioHost::pause() { tracks.pause(); }
void AudioHost::stop() { tracks.stop(); }
void AudioHost::seek (double seconds) { tracks.seek (seconds); }
void AudioHost::setRate (double rate) { tracks.setRate (rate); }
void AudioHost::setVolume (double volume) { tracks.setVolume (volume); }
void AudioHost::setPitch (double semitones) { tracks.setPitch (semitones); }
void AudioHost::setLoop (std::optional<double> start, std::optional<double> end) { tracks.setLoop (start, end); }

void AudioHost::listInputDevices (const juce::String& requestId)
{
    handleInputDevices (*this, requestId);
}

void AudioHost::describeInputRouting (const juce::String& requestId, const juce::var& options)
{
    handleInputRouting (*this, requestId, options);
}

void AudioHost::selectOutputDevice (const juce::String& requestId, const juce::var& options)
{
    calibration.cancel();
    handleOutputDevice (*this, requestId, options);
}

void AudioHost::startInput (const juce::String& requestId, const juce::String& sessionId, const juce::var& options)
{
    calibration.cancel();
    handleInputStart (*this, requestId, sessionId, options);
}

void AudioHost::configureInput (const juce::String& sessionId, const juce::var& options)
{
    handleInputConfigure (*this, sessionId, options);
}

void AudioHost::stopInput (const juce::String& requestId, const juce::String& sessionId)
{
    if (analysis.session().sessionId == sessionId)
        calibration.cancel();
    handleInputStop (*this, requestId, sessionId);
}

void AudioHost::calibrateLatency (const juce::String& requestId, const juce::String& sessionId)
{
    calibration.start (requestId, sessionId, capture.isCapturing() ? analysis.session().sessionId : juce::String());
}

} // namespace quorvin
