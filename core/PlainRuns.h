#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// Log text is mostly printable ASCII, and the encoders spent most of their time deciding that one
// character at a time. These find how far such a run goes, sixteen bytes (eight UTF-16 units) per
// step where the processor has SSE2; callers then copy the run whole.

namespace Norvale::PlainRuns {

/// Whether c goes into a JSON string as it is: printable ASCII other than '"' and '\'.
constexpr bool IsPlainJson(std::uint32_t c)
{
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

/// How many of the first n bytes at p a JSON string holds as they are: any but the controls below
/// 0x20, '"' and '\'. Bytes from 0x80 up pass: the caller has made sure they are UTF-8.
inline std::size_t JsonPlainBytes(const unsigned char *p, std::size_t n)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // min(v, 0x1F) == v exactly for the controls (an unsigned compare SSE2 does not have).
        const __m128i bad = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, lastControl), v),
                                         _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
        if (const int mask = _mm_movemask_epi8(bad))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
#endif
    while (i < n && p[i] >= 0x20 && p[i] != '"' && p[i] != '\\')
        ++i;
    return i;
}

#if defined(__SSE2__)
/// What narrowSteps returns when the vector steps leave the run's end to the unit-by-unit rule.
inline constexpr std::size_t RunGoesOn = static_cast<std::size_t>(-1);

/**
 * The vector part of the copies below: narrows eight units a step from p[i] to out, while bad
 * (eight units in, a mask of the bad ones out) finds none, the last step overlapping units already
 * found good. Returns the run's length, or RunGoesOn with i where the unit-by-unit rule goes on
 * (fewer than eight units in all).
 */
template <class Bad>
inline std::size_t narrowSteps(const char16_t *p, std::size_t n, char *out, std::size_t &i, Bad bad)
{
    const auto step = [&](std::size_t at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + at));
        // Every unit is at most 0x7F here or the run ends in this step: the narrowing keeps the
        // good ones exact and what follows them is overwritten or not counted.
        _mm_storel_epi64(reinterpret_cast<__m128i *>(out + at), _mm_packus_epi16(v, v));
        return _mm_movemask_epi8(bad(v));
    };
    for (; i + 8 <= n; i += 8) {
        if (const int mask = step(i))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
    }
    if (i == n || n < 8)
        return i == n ? n : RunGoesOn;
    i = n - 8;
    const int mask = step(i);
    return mask ? i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2 : n;
}
#endif

/**
 * Copies the run of UTF-16 units at p (at most n) that are ASCII, and with jsonPlain also each
 * IsPlainJson, to out as bytes; returns how many it copied. out has room for n bytes.
 */
inline std::size_t CopyAsciiUnits(const char16_t *p, std::size_t n, char *out, bool jsonPlain)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i highest = _mm_set1_epi16(0x7F);
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    const std::size_t run = narrowSteps(p, n, out, i, [&](__m128i v) {
        // Signed compares: units from 0x8000 up are negative, below the space as well as not above 0x7F.
        __m128i bad = _mm_or_si128(_mm_cmpgt_epi16(v, highest), _mm_cmplt_epi16(v, _mm_setzero_si128()));
        if (jsonPlain)
            bad = _mm_or_si128(_mm_or_si128(bad, _mm_cmplt_epi16(v, space)),
                               _mm_or_si128(_mm_cmpeq_epi16(v, quote), _mm_cmpeq_epi16(v, backslash)));
        return bad;
    });
    if (run != RunGoesOn)
        return run;
#endif
    for (; i < n; ++i) {
        const char16_t c = p[i];
        if (jsonPlain ? !IsPlainJson(c) : c >= 0x80)
            break;
        out[i] = static_cast<char>(c);
    }
    return i;
}

/// Widens the n bytes at in to UTF-16 units at out: ASCII as it is, every other byte as
/// replacement.
inline void WidenAscii(const unsigned char *in, std::size_t n, char16_t *out, char16_t replacement)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i other = _mm_set1_epi16(static_cast<short>(replacement));
    for (; i + 16 <= n; i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        // Bytes from 0x80 up are negative as signed bytes; their mask widens with them.
        const __m128i high = _mm_cmplt_epi8(v, _mm_setzero_si128());
        const __m128i halves[2] = {_mm_unpacklo_epi8(v, _mm_setzero_si128()),
                                   _mm_unpackhi_epi8(v, _mm_setzero_si128())};
        const __m128i masks[2] = {_mm_unpacklo_epi8(high, high), _mm_unpackhi_epi8(high, high)};
        for (int h = 0; h < 2; ++h) {
            const __m128i units = _mm_or_si128(_mm_and_si128(masks[h], other), _mm_andnot_si128(masks[h], halves[h]));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out + i + 8 * static_cast<std::size_t>(h)), units);
        }
    }
#endif
    for (; i < n; ++i)
        out[i] = in[i] < 0x80 ? char16_t(in[i]) : replacement;
}

/// How many of the first n UTF-16 units at p are ASCII (below 0x80).
inline std::size_t AsciiUnits(const char16_t *p, std::size_t n)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i highest = _mm_set1_epi16(0x7F);
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        const __m128i bad = _mm_or_si128(_mm_cmpgt_epi16(v, highest), _mm_cmplt_epi16(v, _mm_setzero_si128()));
        if (const int mask = _mm_movemask_epi8(bad))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
    }
#endif
    while (i < n && p[i] < 0x80)
        ++i;
    return i;
}

/**
 * Copies the run of UTF-16 units at p (at most n) that are ASCII and no control other than a tab
 * (what the pane shows as it is) to out as bytes; returns how many it copied. out has room for n.
 */
inline std::size_t CopyShownAsciiUnits(const char16_t *p, std::size_t n, char *out)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i highest = _mm_set1_epi16(0x7F);
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i tab = _mm_set1_epi16('\t');
    const std::size_t run = narrowSteps(p, n, out, i, [&](__m128i v) {
        // Signed compares: units from 0x8000 up are negative, so below the space as well.
        const __m128i control = _mm_andnot_si128(_mm_cmpeq_epi16(v, tab), _mm_cmplt_epi16(v, space));
        return _mm_or_si128(_mm_cmpgt_epi16(v, highest), control);
    });
    if (run != RunGoesOn)
        return run;
#endif
    for (; i < n; ++i) {
        const char16_t c = p[i];
        if (c >= 0x80 || (c < 0x20 && c != '\t'))
            break;
        out[i] = static_cast<char>(c);
    }
    return i;
}

/// How many of the first n UTF-16 units at p come before the first control below 0x20 other than
/// a tab.
inline std::size_t UnitsBeforeControl(const char16_t *p, std::size_t n)
{
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi16(0x20);
    const __m128i tab = _mm_set1_epi16('\t');
    for (; i + 8 <= n; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
        // Signed compares again: units from 0x8000 up are below the space but no controls.
        const __m128i control = _mm_andnot_si128(_mm_cmplt_epi16(v, _mm_setzero_si128()), _mm_cmplt_epi16(v, space));
        const __m128i bad = _mm_andnot_si128(_mm_cmpeq_epi16(v, tab), control);
        if (const int mask = _mm_movemask_epi8(bad))
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask))) / 2;
    }
#endif
    while (i < n && (p[i] >= 0x20 || p[i] == '\t'))
        ++i;
    return i;
}

} // namespace Norvale::PlainRuns
