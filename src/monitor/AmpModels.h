#pragma once

#include <array>

namespace quorvin
{

/** The fixed settings of one amp model, in signal order: input EQ, drive stage, cabinet,
    output EQ and trim. Frequencies in Hz, gains in dB unless named as linear. */
struct AmpModel
{
    int id;                  // the tone mode that selects this model
    const char* cabinet;     // the cabinet curve the model ends in
    float inputHighPassHz;
    float lowShelfHz, lowShelfGainDb;
    float midHz, midGainDb, midQ;
    float highShelfHz, highShelfGainDb;
    float preGain;           // linear gain of the EQ'd signal into the waveshaper
    float drive;             // waveshaper steepness is 1 + drive
    float bias;              // offset before the waveshaper, for asymmetric clipping
    float cleanMix;          // weight of the EQ'd signal in the drive mix
    float driveMix;          // weight of the waveshaped signal in the drive mix
    float postHighPassHz, postLowPassHz;
    float presenceHz, presenceGainDb, presenceQ;
    float outputGain;        // linear trim after the output limiter
};

inline constexpr std::array<AmpModel, 5> ampModels { {
    // id cabinet          inHP  lowShelf      mid                  highShelf    preGain drive bias  clean  drive postHP postLP presence          output
    { 2, "guitar-open",    58.0f, 170.0f,  1.5f, 820.0f, -1.8f, 0.72f, 2700.0f,  2.2f, 1.7f,  1.15f, 0.025f, 0.34f,  0.72f, 62.0f, 9800.0f, 3300.0f, 1.4f, 0.75f, 0.55f },
    { 3, "guitar-closed",  64.0f, 150.0f, -1.2f, 760.0f,  2.4f, 0.8f,  3100.0f,  1.1f, 5.6f,  4.8f,  0.045f, 0.08f,  0.96f, 72.0f, 8200.0f, 2500.0f, 1.2f, 0.9f,  0.29f },
    { 4, "guitar-lead",    72.0f, 180.0f, -2.1f, 950.0f,  3.5f, 0.75f, 3400.0f, -0.8f, 10.5f, 8.2f,  0.055f, 0.025f, 1.0f,  78.0f, 7400.0f, 1850.0f, 2.5f, 0.82f, 0.2f },
    { 5, "bass-modern",    28.0f,  95.0f,  3.2f, 620.0f, -1.4f, 0.68f, 2400.0f,  1.2f, 1.35f, 0.9f,  0.018f, 0.7f,   0.38f, 30.0f, 7200.0f, 1750.0f, 1.3f, 0.8f,  0.68f },
    { 6, "bass-vintage",   27.0f, 105.0f,  3.8f, 720.0f,  2.2f, 0.74f, 2600.0f, -1.6f, 5.2f,  4.2f,  0.04f,  0.58f,  0.54f, 28.0f, 5200.0f, 1350.0f, 2.1f, 0.86f, 0.39f },
} };

} // namespace quorvin
