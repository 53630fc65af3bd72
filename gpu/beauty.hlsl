// Velora beauty filter (Shader Model 5.0).
//
// Six full-screen passes over one BGRA frame:
//   1     PSDown   crop window of the input -> half-resolution layer
//   2..5  PSBlurH / PSBlurV, twice: separable 7-tap box blur -> base layer
//   6     PSComp   base/detail split, skin-masked smoothing with edge
//                  preservation, micro-detail restore, whitening, ruddy tint,
//                  and sharpening outside skin.
// Reads of the full-resolution input go through the crop mapping (uv); reads
// of a half-resolution layer use the render-target position (p), because the
// layers already hold the crop window.
//
// These exact bytes are part of the compiled-shader cache key: any edit here,
// comments included, makes new cache files.

cbuffer BeautyCB : register(b0)
{
    float4 gTexel;   // 1/W, 1/H, 2/W, 2/H (W, H: input size)
    float  gRadius;  // blur radius in half-resolution texels
    float  gSmooth;  // smoothing strength
    float  gMicro;   // micro-detail restore strength
    float  gWhiten;  // whitening strength
    float4 gTint;    // x: ruddy strength, y: sharpening strength
    float4 gCrop;    // crop window: xy start (top-left), zw end (bottom-right)
};

Texture2D    gColor : register(t0);  // full-resolution BGRA input
Texture2D    gLow   : register(t1);  // half-resolution layer
SamplerState gS     : register(s0);  // bilinear, clamp

struct VSOut
{
    float4 pos : SV_POSITION;
    float2 uv  : TEXCOORD0;  // point of the input frame this pixel shows
    float2 p   : TEXCOORD1;  // position in the render target, 0..1
};

static const float3 kLuma = float3(0.2126, 0.7152, 0.0722);  // BT.709

// One triangle covering the viewport: (-1, 1), (3, 1), (-1, -3).
VSOut VSFull(uint id : SV_VertexID)
{
    VSOut o;
    float2 p = float2((id << 1) & 2, id & 2);
    o.pos = float4(p.x * 2.0 - 1.0, 1.0 - p.y * 2.0, 0.0, 1.0);
    o.p = p;
    o.uv = gCrop.xy + p * (gCrop.zw - gCrop.xy);
    return o;
}

// Skin likelihood 0..1 from two BT.709 chroma boxes, faded out in highlights
// (luma 0.88..0.97) and shadows (luma 0.06..0.14).
float SkinMask(float3 c)
{
    float y  = dot(c, kLuma);
    float cb = -0.1146 * c.r - 0.3854 * c.g + 0.5 * c.b + 0.5;
    float cr =  0.5 * c.r - 0.4542 * c.g - 0.0458 * c.b + 0.5;
    bool m1 = cb >= 77.0 / 255.0 && cb <= 127.0 / 255.0 &&
              cr >= 133.0 / 255.0 && cr <= 173.0 / 255.0;
    bool m2 = cb >= 70.0 / 255.0 && cb <= 130.0 / 255.0 &&
              cr >= 145.0 / 255.0 && cr <= 185.0 / 255.0;
    float m = (m1 || m2) ? 1.0 : 0.0;
    m *= 1.0 - saturate((y - 0.88) / 0.09);
    m *= saturate((y - 0.06) / 0.08);
    return smoothstep(0.35, 0.65, m);
}

// Pass 1: one bilinear sample per pixel; with the whole frame and an even
// input size it averages a 2x2 block.
float4 PSDown(VSOut i) : SV_TARGET
{
    return float4(gColor.Sample(gS, i.uv).rgb, 1.0);
}

// Passes 2 and 4: 7 taps gRadius/3 half-resolution texels apart.
float4 PSBlurH(VSOut i) : SV_TARGET
{
    float step = gRadius / 3.0 * gTexel.z;
    float3 sum = 0;
    [unroll]
    for (int k = -3; k <= 3; k++)
        sum += gLow.Sample(gS, i.p + float2(k * step, 0.0)).rgb;
    return float4(sum / 7.0, 1.0);
}

// Passes 3 and 5: the same along y.
float4 PSBlurV(VSOut i) : SV_TARGET
{
    float step = gRadius / 3.0 * gTexel.w;
    float3 sum = 0;
    [unroll]
    for (int k = -3; k <= 3; k++)
        sum += gLow.Sample(gS, i.p + float2(0.0, k * step)).rgb;
    return float4(sum / 7.0, 1.0);
}

// Pass 6: full resolution.
float4 PSComp(VSOut i) : SV_TARGET
{
    float3 I = gColor.Sample(gS, i.uv).rgb;
    float3 L = gLow.Sample(gS, i.p).rgb;
    float3 H = I - L;

    // A cross of four extra samples two input pixels away softens the mask
    // as a blur of radius 6 would, at a fraction of the cost.
    float2 mox = float2(gTexel.z, 0.0);
    float2 moy = float2(0.0, gTexel.w);
    float M = (2.0 * SkinMask(I)
               + SkinMask(gColor.Sample(gS, i.uv + mox).rgb)
               + SkinMask(gColor.Sample(gS, i.uv - mox).rgb)
               + SkinMask(gColor.Sample(gS, i.uv + moy).rgb)
               + SkinMask(gColor.Sample(gS, i.uv - moy).rgb)) / 6.0;

    // Symmetric four-point gradient of the base layer: a one-sided one
    // underestimates edges and smooths the facial features away.
    float2 ox = float2(gTexel.z, 0.0);
    float2 oy = float2(0.0, gTexel.w);
    float gx = abs(dot(gLow.Sample(gS, i.p + ox).rgb - gLow.Sample(gS, i.p - ox).rgb, kLuma));
    float gy = abs(dot(gLow.Sample(gS, i.p + oy).rgb - gLow.Sample(gS, i.p - oy).rgb, kLuma));
    float A = saturate(1.0 / (1.0 + (gx + gy) * 20.0));
    A = max(A, 0.35);

    float w = gSmooth * M * A;
    float3 O = I - H * w;
    O += H * gMicro * M;

    // Linear ramp: full below luma 0.72, none from 0.95 up.
    float lum = dot(O, kLuma);
    float f = saturate(1.0 - (lum - 0.72) / 0.23);
    O += gWhiten * (1.0 - lum) * f * M;

    O.r += gTint.x * M * 0.9;
    O.g -= gTint.x * M * 0.2;
    O.b -= gTint.x * M * 0.4;

    float edge = length(I - gLow.Sample(gS, i.p + float2(gTexel.x, 0.0)).rgb);
    O += H * gTint.y * (1.0 - M) * saturate(edge * 4.0);

    return float4(saturate(O), 1.0);
}
