"""What the engine's events must say: the order of their leading members and the fixed messages
of its errors."""

STATUS_KEYS = ["sessionId", "type", "currentTime", "duration", "playing", "rate", "stretchLatency", "volume", "pitch",
               "loopStart", "loopEnd"]
PROGRESS_KEYS = ["sessionId", "type", "loadedBytes", "totalBytes"]
ANALYSIS_KEYS = ["sessionId", "type", "id", "pitch", "chords", "timing"]
NOTE_KEYS = ["s", "f", "hit", "bandEnergy", "presence", "centsDiff", "centsError"]
STARTED_KEYS = ["requestId", "type", "sessionId", "deviceId", "deviceName", "deviceType", "sampleRate",
                "inputLatencyMs", "outputLatencyMs", "bufferSize", "sharedInputsAndOutputs", "outputDeviceId",
                "outputDeviceName", "inputChannels", "outputChannels"]
ROUTING_KEYS = ["requestId", "type", "deviceId", "deviceType", "sharedInputsAndOutputs", "outputDeviceId",
                "outputDeviceName", "outputDevices", "inputChannels", "outputChannels"]

DOWNLOAD = "Desktop audio could not download the audio file."
SAVE = "Desktop audio could not save the downloaded audio file."
DECODE = "Desktop audio could not decode the downloaded audio file."
INPUT_UNAVAILABLE = "The selected audio input is unavailable."
INACTIVE_SESSION = "The input session is no longer active."
NO_TRACK = "No track is loaded."
