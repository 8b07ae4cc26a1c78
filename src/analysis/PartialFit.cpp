#include "analysis/PartialFit.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>

namespace quorvin
{
namespace
{
constexpr double pi = 3.14159265358979323846;

constexpr double nearestSeparationInHalfWidths = 0.7;
constexpr double nearestSearchInHalfWidths = 0.5;
constexpr double marginInHalfWidths = 0.8;
constexpr size_t mostFittedBins = 192;
constexpr double fittedBinsPerHalfWidth = 4.0;
constexpr double searchStepInBins = 0.5;
constexpr size_t mostSearchPoints = 96;
constexpr double slopeStep = 0.01;
constexpr double leastRelativeDeterminant = 1.0e-9;
constexpr double leastUnexplainedShare = 0.5;

/** The Hann window's transform at `x` (the offset from the partial times the window's span, so
    the main lobe ends at 2), 1 at its centre. The transform is real once its phase is referred to
    the window's middle. */
double hannKernel (double x) noexcept
{
    const auto oneMinusSquare = 1.0 - x * x;
    if (std::abs (x) < 1.0e-9)
        return 1.0;
    if (std::abs (oneMinusSquare) < 1.0e-9)
        return 0.5;
    return std::sin (pi * x) / (pi * x * oneMinusSquare);
}

using Complex = std::complex<double>;
using Column = std::array<double, mostFittedBins>;

/** The kernel over `count` bins whose offsets start at `firstOffset` and step by `offsetStep`
    (in the kernel's argument), and when asked its slope with the offset; the sine and cosine of
    successive offsets by turning a phasor, as the offsets step evenly. */
void kernelColumn (double firstOffset, double offsetStep, size_t count, Column& column, Column* slopeColumn = nullptr) noexcept
{
    auto turn = std::polar (1.0, pi * firstOffset);
    const auto turnPerStep = std::polar (1.0, pi * offsetStep);
    for (size_t i = 0; i < count; ++i)
    {
        const auto x = firstOffset + static_cast<double> (i) * offsetStep;
        const auto oneMinusSquare = 1.0 - x * x;
        const auto isRegular = std::abs (x) >= 1.0e-6 && std::abs (oneMinusSquare) >= 1.0e-6;
        const auto denominator = pi * x * oneMinusSquare;
        column[i] = isRegular ? turn.imag() / denominator : hannKernel (x);
        if (slopeColumn != nullptr)
            (*slopeColumn)[i] = isRegular ? (pi * turn.real() * denominator - turn.imag() * pi * (1.0 - 3.0 * x * x)) / (denominator * denominator)
                                          : (hannKernel (x + slopeStep) - hannKernel (x - slopeStep)) / (2.0 * slopeStep);
        turn *= turnPerStep;
    }
}

/** `count` complex bins of a spectrum from `firstBin` on, every `stride`-th, with their phases
    referred to the window's middle, which leaves each partial's kernel real: what a fit explains. */
struct ObservedBins
{
    ObservedBins (const Spectrum& spectrum, size_t firstBin, size_t stride, size_t binCount) noexcept
        : count (binCount),
          stepHz (static_cast<double> (stride) * spectrum.binWidthHz),
          firstHz (static_cast<double> (firstBin) * spectrum.binWidthHz),
          span (static_cast<double> (spectrum.windowLength - 1) / (spectrum.binWidthHz * 2.0 * static_cast<double> (spectrum.values.size() - 1)))
    {
        const auto transformSize = 2.0 * static_cast<double> (spectrum.values.size() - 1);
        const auto phasePerBin = pi * static_cast<double> (spectrum.windowLength - 1) / transformSize;
        auto turn = std::polar (1.0, phasePerBin * static_cast<double> (firstBin));
        const auto turnPerStep = std::polar (1.0, phasePerBin * static_cast<double> (stride));
        for (size_t i = 0; i < count; ++i)
        {
            values[i] = Complex (spectrum.values[firstBin + i * stride]) * turn;
            energy += std::norm (values[i]);
            turn *= turnPerStep;
        }
    }

    /** The kernel of a partial at `hz` over the bins, and when asked its slope. */
    void kernelAt (double hz, Column& column, Column* slopeColumn = nullptr) const noexcept
    {
        kernelColumn ((firstHz - hz) * span, stepHz * span, count, column, slopeColumn);
    }

    const size_t count;
    /** Hz between the bins. */
    const double stepHz;
    const double firstHz;
    /** The window's span in seconds: offsets in Hz times it are the kernel's argument. */
    const double span;
    std::array<Complex, mostFittedBins> values {};
    double energy = 0.0;
};

/** The solution of a fit with a weak partial. */
struct WeakPartialSolution
{
    double residual = 0.0;
    double louderLevel = 0.0;
    double weakLevel = 0.0;
};

/** Least squares of observed bins on the louder partial's kernel and slope, and optionally a weak
    partial's kernel; the design is real, the amplitudes complex. */
class TwoPartialFit
{
public:
    /** Fits `count` bins from `firstBin` on, every `stride`-th. */
    TwoPartialFit (const Spectrum& spectrum, size_t firstBin, size_t stride, size_t count, double louderHz)
        : bins (spectrum, firstBin, stride, count)
    {
        bins.kernelAt (louderHz, louder, &louderSlope);
        for (size_t i = 0; i < bins.count; ++i)
        {
            louderGram[0] += louder[i] * louder[i];
            louderGram[1] += louder[i] * louderSlope[i];
            louderGram[2] += louderSlope[i] * louderSlope[i];
            louderProjection[0] += louder[i] * bins.values[i];
            louderProjection[1] += louderSlope[i] * bins.values[i];
        }
    }

    /** What the louder partial alone leaves unexplained; nothing when singular. */
    std::optional<double> louderResidual() const noexcept
    {
        const auto determinant = louderGram[0] * louderGram[2] - louderGram[1] * louderGram[1];
        if (! (determinant > leastRelativeDeterminant * louderGram[0] * louderGram[2]))
            return std::nullopt;

        const auto level = (louderGram[2] * louderProjection[0] - louderGram[1] * louderProjection[1]) / determinant;
        const auto slope = (louderGram[0] * louderProjection[1] - louderGram[1] * louderProjection[0]) / determinant;
        return std::fmax (0.0, bins.energy - std::real (std::conj (louderProjection[0]) * level + std::conj (louderProjection[1]) * slope));
    }

    using Solution = WeakPartialSolution;

    /** The fit with a weak partial at `weakHz`; nothing when singular. */
    std::optional<Solution> withWeakPartialAt (double weakHz) const noexcept
    {
        auto& weakColumn = weakScratch;
        bins.kernelAt (weakHz, weakColumn);
        double weakSquare = 0.0, weakWithLouder = 0.0, weakWithSlope = 0.0;
        Complex weakProjection;
        for (size_t i = 0; i < bins.count; ++i)
        {
            const auto weak = weakColumn[i];
            weakSquare += weak * weak;
            weakWithLouder += weak * louder[i];
            weakWithSlope += weak * louderSlope[i];
            weakProjection += weak * bins.values[i];
        }

        // The symmetric 3 x 3 normal matrix, inverted through its cofactors.
        const auto a = louderGram[0], b = louderGram[1], c = weakWithLouder;
        const auto d = louderGram[2], e = weakWithSlope, f = weakSquare;
        const auto cofactorA = d * f - e * e, cofactorB = c * e - b * f, cofactorC = b * e - c * d;
        const auto cofactorD = a * f - c * c, cofactorE = b * c - a * e, cofactorF = a * d - b * b;
        const auto determinant = a * cofactorA + b * cofactorB + c * cofactorC;
        if (! (determinant > leastRelativeDeterminant * a * d * f))
            return std::nullopt;

        const auto& p = louderProjection;
        const auto louderAmplitude = (cofactorA * p[0] + cofactorB * p[1] + cofactorC * weakProjection) / determinant;
        const auto slopeAmplitude = (cofactorB * p[0] + cofactorD * p[1] + cofactorE * weakProjection) / determinant;
        const auto weakAmplitude = (cofactorC * p[0] + cofactorE * p[1] + cofactorF * weakProjection) / determinant;

        Solution solution;
        solution.residual = std::fmax (0.0, bins.energy
                                                - std::real (std::conj (p[0]) * louderAmplitude + std::conj (p[1]) * slopeAmplitude
                                                             + std::conj (weakProjection) * weakAmplitude));
        solution.louderLevel = std::abs (louderAmplitude);
        solution.weakLevel = std::abs (weakAmplitude);
        return solution;
    }

    /** The energy of a partial of level 1 at `weakHz` that the louder partial's kernel and slope
        cannot explain: a weak partial of level a there leaves a^2 times it to the louder partial's
        fit. */
    double unexplainedEnergyOfUnitPartialAt (double weakHz) const noexcept
    {
        bins.kernelAt (weakHz, weakScratch);
        double weakSquare = 0.0, weakWithLouder = 0.0, weakWithSlope = 0.0;
        for (size_t i = 0; i < bins.count; ++i)
        {
            weakSquare += weakScratch[i] * weakScratch[i];
            weakWithLouder += weakScratch[i] * louder[i];
            weakWithSlope += weakScratch[i] * louderSlope[i];
        }

        const auto determinant = louderGram[0] * louderGram[2] - louderGram[1] * louderGram[1];
        const auto explained = (louderGram[2] * weakWithLouder * weakWithLouder - 2.0 * louderGram[1] * weakWithLouder * weakWithSlope
                                + louderGram[0] * weakWithSlope * weakWithSlope)
                               / determinant;
        return weakSquare - explained;
    }

private:
    const ObservedBins bins;
    Column louder {};
    Column louderSlope {};
    mutable Column weakScratch {};
    std::array<double, 3> louderGram {};
    std::array<Complex, 2> louderProjection {};
};

/** Least squares of observed bins on the kernels and slopes of two louder partials, one on each
    side of a range, and optionally a weak partial's kernel between them; the design is real, the
    amplitudes complex, solved through a Cholesky factor of the normal matrix. */
class BetweenLouderFit
{
public:
    /** Fits `count` bins from `firstBin` on, every `stride`-th. */
    BetweenLouderFit (const Spectrum& spectrum, size_t firstBin, size_t stride, size_t count, double lowerHz, double upperHz)
        : bins (spectrum, firstBin, stride, count)
    {
        bins.kernelAt (lowerHz, columns[0], &columns[1]);
        bins.kernelAt (upperHz, columns[2], &columns[3]);
        for (size_t row = 0; row < louderColumns; ++row)
        {
            for (size_t column = 0; column <= row; ++column)
                gram[row][column] = dot (columns[row], columns[column]);
            projection[row] = projectionOf (columns[row]);
        }
    }

    /** What the louder partials alone leave unexplained; nothing when singular. */
    std::optional<double> louderResidual() const noexcept
    {
        auto matrix = gram;
        auto amplitudes = projection;
        if (! solve (matrix, amplitudes, louderColumns))
            return std::nullopt;
        return residualOf (projection, amplitudes, louderColumns);
    }

    /** As TwoPartialFit's: the energy of a partial of level 1 at `weakHz` that the louder
        partials' kernels and slopes cannot explain. */
    double unexplainedEnergyOfUnitPartialAt (double weakHz) const noexcept
    {
        bins.kernelAt (weakHz, weakScratch);
        auto matrix = gram;
        Amplitudes projections {};
        for (size_t column = 0; column < louderColumns; ++column)
            projections[column] = dot (weakScratch, columns[column]);
        auto amplitudes = projections;
        if (! solve (matrix, amplitudes, louderColumns))
            return 0.0;
        return std::fmax (0.0, dot (weakScratch, weakScratch) - explainedEnergy (projections, amplitudes, louderColumns));
    }

    /** The fit with a weak partial at `weakHz`; nothing when singular. */
    std::optional<WeakPartialSolution> withWeakPartialAt (double weakHz) const noexcept
    {
        bins.kernelAt (weakHz, weakScratch);
        auto matrix = gram;
        auto withWeak = projection;
        for (size_t column = 0; column < louderColumns; ++column)
            matrix[louderColumns][column] = dot (weakScratch, columns[column]);
        matrix[louderColumns][louderColumns] = dot (weakScratch, weakScratch);
        withWeak[louderColumns] = projectionOf (weakScratch);
        auto amplitudes = withWeak;
        if (! solve (matrix, amplitudes, louderColumns + 1))
            return std::nullopt;

        WeakPartialSolution solution;
        solution.residual = residualOf (withWeak, amplitudes, louderColumns + 1);
        solution.louderLevel = std::fmin (std::abs (amplitudes[0]), std::abs (amplitudes[2]));
        solution.weakLevel = std::abs (amplitudes[louderColumns]);
        return solution;
    }

private:
    static constexpr size_t louderColumns = 4;
    static constexpr size_t mostColumns = louderColumns + 1;
    using Matrix = std::array<std::array<double, mostColumns>, mostColumns>;
    using Amplitudes = std::array<Complex, mostColumns>;

    double dot (const Column& a, const Column& b) const noexcept
    {
        double sum = 0.0;
        for (size_t i = 0; i < bins.count; ++i)
            sum += a[i] * b[i];
        return sum;
    }

    Complex projectionOf (const Column& column) const noexcept
    {
        Complex sum;
        for (size_t i = 0; i < bins.count; ++i)
            sum += column[i] * bins.values[i];
        return sum;
    }

    /** Solves the normal equations whose lower triangle `matrix` holds, in place of `amplitudes`;
        false when the matrix is singular (a pivot under a tiny share of its diagonal). */
    static bool solve (Matrix& matrix, Amplitudes& amplitudes, size_t size) noexcept
    {
        for (size_t j = 0; j < size; ++j)
        {
            auto pivot = matrix[j][j];
            for (size_t k = 0; k < j; ++k)
                pivot -= matrix[j][k] * matrix[j][k];
            if (! (pivot > leastRelativeDeterminant * matrix[j][j]))
                return false;
            matrix[j][j] = std::sqrt (pivot);
            for (size_t i = j + 1; i < size; ++i)
            {
                auto value = matrix[i][j];
                for (size_t k = 0; k < j; ++k)
                    value -= matrix[i][k] * matrix[j][k];
                matrix[i][j] = value / matrix[j][j];
            }
        }
        for (size_t i = 0; i < size; ++i)
        {
            for (size_t k = 0; k < i; ++k)
                amplitudes[i] -= matrix[i][k] * amplitudes[k];
            amplitudes[i] /= matrix[i][i];
        }
        for (size_t i = size; i-- > 0;)
        {
            for (size_t k = i + 1; k < size; ++k)
                amplitudes[i] -= matrix[k][i] * amplitudes[k];
            amplitudes[i] /= matrix[i][i];
        }
        return true;
    }

    /** What the fit of the first `size` columns leaves unexplained, from their projections and
        amplitudes. */
    double residualOf (const Amplitudes& projections, const Amplitudes& amplitudes, size_t size) const noexcept
    {
        return std::fmax (0.0, bins.energy - explainedEnergy (projections, amplitudes, size));
    }

    static double explainedEnergy (const Amplitudes& projections, const Amplitudes& amplitudes, size_t size) noexcept
    {
        auto explained = 0.0;
        for (size_t i = 0; i < size; ++i)
            explained += std::real (std::conj (projections[i]) * amplitudes[i]);
        return explained;
    }

    const ObservedBins bins;
    std::array<Column, louderColumns> columns {};
    mutable Column weakScratch {};
    Matrix gram {};
    Amplitudes projection {};
};

/** The weak partial of `fit` (a fit with louder partials and a weak one) searched from `lowHz`
    to `highHz` on a half-bin grid and refined between its points; nothing when every fit there
    is singular. */
template <typename Fit>
std::optional<PartialBesideLouder> searchWeakPartial (const Fit& fit, double lowHz, double highHz, double binWidth, double louderResidual) noexcept
{
    const auto stepHz = searchStepInBins * binWidth;
    const auto pointCount = std::min (mostSearchPoints, static_cast<size_t> (std::ceil ((highHz - lowHz) / stepHz)) + 1);
    const auto pointStepHz = pointCount > 1 ? (highHz - lowHz) / static_cast<double> (pointCount - 1) : 0.0;

    std::array<double, mostSearchPoints> residuals {};
    std::optional<WeakPartialSolution> best;
    size_t bestPoint = 0;
    for (size_t point = 0; point < pointCount; ++point)
    {
        const auto solution = fit.withWeakPartialAt (lowHz + static_cast<double> (point) * pointStepHz);
        residuals[point] = solution ? solution->residual : louderResidual;
        if (solution && (! best || solution->residual < best->residual))
        {
            best = solution;
            bestPoint = point;
        }
    }
    if (! best)
        return std::nullopt;

    auto bestHz = lowHz + static_cast<double> (bestPoint) * pointStepHz;
    if (bestPoint > 0 && bestPoint + 1 < pointCount)
    {
        // The residual's minimum between grid points, from a parabola through the three around it.
        const auto below = residuals[bestPoint - 1], centre = residuals[bestPoint], above = residuals[bestPoint + 1];
        const auto curvature = below - 2.0 * centre + above;
        if (curvature > 0.0)
        {
            const auto refinedHz = bestHz + std::clamp (0.5 * (below - above) / curvature, -0.5, 0.5) * pointStepHz;
            const auto refined = fit.withWeakPartialAt (refinedHz);
            if (refined && refined->residual < best->residual)
            {
                best = refined;
                bestHz = refinedHz;
            }
        }
    }

    PartialBesideLouder result;
    result.hz = bestHz;
    result.level = best->weakLevel;
    result.louderLevel = best->louderLevel;
    result.residualShare = louderResidual > 0.0 ? std::fmin (1.0, best->residual / louderResidual) : 1.0;
    result.atEndOfSearch = bestPoint == 0 || bestPoint + 1 == pointCount;
    return result;
}

} // namespace

double mainLobeHalfWidthHz (const Spectrum& spectrum) noexcept
{
    if (spectrum.windowLength < 2 || spectrum.values.size() < 2)
        return 0.0;

    const auto sampleRate = spectrum.binWidthHz * 2.0 * static_cast<double> (spectrum.values.size() - 1);
    return 2.0 * sampleRate / static_cast<double> (spectrum.windowLength - 1);
}

std::optional<PartialBesideLouder> fitPartialBesideLouder (const Spectrum& spectrum, double louderHz, double lowHz, double highHz, double leastLevel) noexcept
{
    const auto halfWidthHz = mainLobeHalfWidthHz (spectrum);
    if (! (halfWidthHz > 0.0) || spectrum.values.size() != spectrum.magnitudes.size() || ! std::isfinite (louderHz))
        return std::nullopt;

    const auto nearestHz = nearestSeparationInHalfWidths * halfWidthHz;
    if (louderHz > 0.5 * (lowHz + highHz))
        highHz = std::fmin (highHz, louderHz - nearestHz);
    else
        lowHz = std::fmax (lowHz, louderHz + nearestHz);
    if (! (lowHz <= highHz))
        return std::nullopt;

    const auto binWidth = spectrum.binWidthHz;
    const auto firstBin = std::ceil ((std::fmin (lowHz, louderHz) - marginInHalfWidths * halfWidthHz) / binWidth);
    const auto lastBin = std::floor ((std::fmax (highHz, louderHz) + marginInHalfWidths * halfWidthHz) / binWidth);
    if (! (firstBin >= 1.0) || ! (lastBin < static_cast<double> (spectrum.values.size()))
        || lastBin - firstBin + 1.0 > static_cast<double> (mostFittedBins))
        return std::nullopt;

    // Bins a quarter of the half-width apart hold all there is to fit; finer ones only cost.
    const auto stride = static_cast<size_t> (std::fmax (1.0, std::floor (halfWidthHz / (fittedBinsPerHalfWidth * binWidth))));
    const auto fittedCount = static_cast<size_t> (lastBin - firstBin) / stride + 1;
    const TwoPartialFit fit (spectrum, static_cast<size_t> (firstBin), stride, fittedCount, louderHz);
    const auto louderResidual = fit.louderResidual();
    if (! louderResidual)
        return std::nullopt;

    // A partial of the least level anywhere in the range leaves the louder partial's fit about
    // this much it cannot explain, the least at the end of the range nearest the louder one, where
    // their kernels overlap most; without it, the search would find nothing that counts.
    const auto leastUnexplained = fit.unexplainedEnergyOfUnitPartialAt (louderHz > highHz ? highHz : lowHz);
    if (*louderResidual < leastUnexplainedShare * leastLevel * leastLevel * leastUnexplained)
        return std::nullopt;

    return searchWeakPartial (fit, lowHz, highHz, binWidth, *louderResidual);
}

std::optional<PartialBesideLouder> fitPartialBetweenLouder (const Spectrum& spectrum, double lowerHz, double upperHz, double lowHz, double highHz, double leastLevel) noexcept
{
    const auto halfWidthHz = mainLobeHalfWidthHz (spectrum);
    if (! (halfWidthHz > 0.0) || spectrum.values.size() != spectrum.magnitudes.size() || ! std::isfinite (lowerHz) || ! std::isfinite (upperHz))
        return std::nullopt;

    // The search reaches nearer the louder partials than a weak partial can be told from them, so
    // that a minimum just beyond that distance is seen as one; a best fit nearer counts as at the
    // end of the search.
    const auto nearestHz = nearestSeparationInHalfWidths * halfWidthHz;
    const auto searchedLowHz = std::fmax (lowHz, lowerHz + nearestSearchInHalfWidths * halfWidthHz);
    const auto searchedHighHz = std::fmin (highHz, upperHz - nearestSearchInHalfWidths * halfWidthHz);
    if (! (std::fmax (lowHz, lowerHz + nearestHz) <= std::fmin (highHz, upperHz - nearestHz)))
        return std::nullopt;

    const auto binWidth = spectrum.binWidthHz;
    const auto firstBin = std::ceil ((lowerHz - marginInHalfWidths * halfWidthHz) / binWidth);
    const auto lastBin = std::floor ((upperHz + marginInHalfWidths * halfWidthHz) / binWidth);
    if (! (firstBin >= 1.0) || ! (lastBin < static_cast<double> (spectrum.values.size()))
        || lastBin - firstBin + 1.0 > static_cast<double> (mostFittedBins))
        return std::nullopt;

    const auto stride = static_cast<size_t> (std::fmax (1.0, std::floor (halfWidthHz / (fittedBinsPerHalfWidth * binWidth))));
    const auto fittedCount = static_cast<size_t> (lastBin - firstBin) / stride + 1;
    const BetweenLouderFit fit (spectrum, static_cast<size_t> (firstBin), stride, fittedCount, lowerHz, upperHz);
    const auto louderResidual = fit.louderResidual();
    if (! louderResidual)
        return std::nullopt;

    // As beside one louder partial: a partial of the least level that could count leaves the
    // louder partials' fit the least unexplained at the ends of the range it may lie in.
    const auto leastUnexplained = std::fmin (fit.unexplainedEnergyOfUnitPartialAt (std::fmax (lowHz, lowerHz + nearestHz)),
                                             fit.unexplainedEnergyOfUnitPartialAt (std::fmin (highHz, upperHz - nearestHz)));
    if (*louderResidual < leastUnexplainedShare * leastLevel * leastLevel * leastUnexplained)
        return std::nullopt;

    auto result = searchWeakPartial (fit, searchedLowHz, searchedHighHz, binWidth, *louderResidual);
    if (result && (result->hz < lowerHz + nearestHz || result->hz > upperHz - nearestHz))
        result->atEndOfSearch = true;
    return result;
}

} // namespace quorvin
