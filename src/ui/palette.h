#pragma once
// The colours the island and the halo share: three doubles from 0 to 255.
namespace orv {

struct rgb {
    double r = 0, g = 0, b = 0;
    bool operator==(const rgb&) const = default;
};

inline constexpr rgb haloCyan{63, 224, 255};
inline constexpr rgb haloBlue{76, 141, 255};
inline constexpr rgb haloViolet{138, 108, 255};
inline constexpr rgb haloNavy{20, 27, 43};
inline constexpr rgb haloMint{77, 255, 196};
inline constexpr rgb haloAmber{255, 181, 71};
inline constexpr rgb haloRed{255, 92, 92};
inline constexpr rgb haloLilac{194, 179, 255};
inline constexpr rgb islandGrey{138, 147, 161};
inline constexpr rgb islandRec{232, 86, 110};
inline constexpr rgb islandBg{11, 13, 18};
inline constexpr rgb islandEdge{42, 49, 62};
inline constexpr rgb islandStopCol{229, 57, 53};
inline constexpr rgb islandGo{67, 160, 71};

// a moved towards b by t, per channel.
inline constexpr rgb mix(rgb a, rgb b, double t) {
    return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

} // namespace orv
