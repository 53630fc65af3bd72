// The video processor of the Vulkan backend: NV12/YUY2 -> 4-byte RGB and
// 4-byte RGB -> NV12, the same arithmetic as the CPU backend's row kernels
// (luma weights and ranges come in as parameters: BT.709, limited range on
// the YUV side, full range on the RGB side for the program's colour spaces).
// Pixels travel as bytes in storage buffers: the backend copies the texture
// planes into gIn and the results from gOut into the output planes, so the
// shaders work for any texture format the hardware has.

struct Params {
  uint width;         // pixels of the frame
  uint height;
  uint inPitch;       // bytes from one row of gIn to the next
  uint outPitch;      // bytes from one row of gOut to the next
  uint4 inLayout;     // byte offsets of r, g, b, a in an RGB input texel
  uint4 outLayout;    // the same for an RGB output texel
  float kr;           // luma weights of the matrix
  float kg;
  float kb;
  float yOffset;      // YUV side: Y code = yOffset + yScale * luma
  float yScale;
  float cScale;       // YUV side: C code = 128 + cScale * chroma
  float rgbOffset;    // RGB side: code = rgbOffset + rgbScale * value
  float rgbScale;
  uint chromaOffset;  // byte offset of the NV12 chroma rows (in gIn or gOut)
  uint opaque;        // 1: the RGB input's alpha reads as 255 (X formats)
  // YUV codes to RGB codes: R = ya*(Y - yOffset) + crR*(Cr - 128) + rgbOffset,
  // G = ya*(Y - yOffset) + cbG*(Cb - 128) + crG*(Cr - 128) + rgbOffset,
  // B = ya*(Y - yOffset) + cbB*(Cb - 128) + rgbOffset.
  float ya;
  float crR;
  float cbG;
  float crG;
  float cbB;
  uint packBt709;     // 1: RGB to NV12 by the program's BT.709 packing formula
};
[[vk::push_constant]] ConstantBuffer<Params> gP;

ByteAddressBuffer gIn : register(t0);
RWByteAddressBuffer gOut : register(u0);

uint InByte(uint addr) { return (gIn.Load(addr & ~3u) >> ((addr & 3u) * 8u)) & 0xFFu; }

// Clamp to 0..255, then round half up, as the CPU kernels do.
uint ToByte(float v) { return uint(clamp(v, 0.0, 255.0) + 0.5); }

// YUV codes to a packed RGB texel, in the CPU kernels' order of operations
// (precise: no fused multiply-add, so that the roundings agree).
uint PackRgb(uint yCode, uint cbCode, uint crCode) {
  precise float ys = (float(yCode) - gP.yOffset) * gP.ya;
  precise float cb = float(cbCode) - 128.0;
  precise float cr = float(crCode) - 128.0;
  precise float r = (ys + gP.crR * cr) + gP.rgbOffset;
  precise float g = ((ys + gP.cbG * cb) + gP.crG * cr) + gP.rgbOffset;
  precise float b = (ys + gP.cbB * cb) + gP.rgbOffset;
  return (ToByte(r) << (gP.outLayout.x * 8u)) | (ToByte(g) << (gP.outLayout.y * 8u)) |
         (ToByte(b) << (gP.outLayout.z * 8u)) | (255u << (gP.outLayout.w * 8u));
}

// One RGB pixel per thread; the chroma of a pixel pair is shared, not
// interpolated.
[numthreads(8, 8, 1)]
void CSNv12ToRgb(uint3 id : SV_DispatchThreadID) {
  if (id.x >= gP.width || id.y >= gP.height) return;
  uint c = gP.chromaOffset + (id.y / 2u) * gP.inPitch + (id.x & ~1u);
  uint px = PackRgb(InByte(id.y * gP.inPitch + id.x), InByte(c), InByte(c + 1u));
  gOut.Store(id.y * gP.outPitch + id.x * 4u, px);
}

// YUY2 pixel pairs: Y0 Cb Y1 Cr.
[numthreads(8, 8, 1)]
void CSYuy2ToRgb(uint3 id : SV_DispatchThreadID) {
  if (id.x >= gP.width || id.y >= gP.height) return;
  uint pair = gIn.Load(id.y * gP.inPitch + (id.x & ~1u) * 2u);
  uint y = (id.x & 1u) != 0u ? (pair >> 16) & 0xFFu : pair & 0xFFu;
  uint px = PackRgb(y, (pair >> 8) & 0xFFu, pair >> 24);
  gOut.Store(id.y * gP.outPitch + id.x * 4u, px);
}

// The r, g, b codes of an RGB input texel.
float3 RgbCodes(uint texel) {
  return float3((texel >> (gP.inLayout.x * 8u)) & 0xFFu, (texel >> (gP.inLayout.y * 8u)) & 0xFFu,
                (texel >> (gP.inLayout.z * 8u)) & 0xFFu);
}

uint LumaByte(float3 code) {
  if (gP.packBt709 != 0u) {
    precise float y = ((code.g * 0.7152 + code.r * 0.2126) + code.b * 0.0722) * 219.0 / 255.0 + 16.0;
    return ToByte(y);
  }
  precise float3 v = (code - gP.rgbOffset) / gP.rgbScale;
  precise float y = gP.yOffset + gP.yScale * (gP.kr * v.x + gP.kg * v.y + gP.kb * v.z);
  return ToByte(y);
}

// Cb and Cr of the mean of four pixels (codes), as two bytes.
uint ChromaBytes(float3 a, float3 b, float3 c, float3 d) {
  if (gP.packBt709 != 0u) {
    precise float3 m = (((a + b) + c) + d) * 0.25;
    precise float cb = ((m.r * -0.1146 - m.g * 0.3854) + m.b * 0.5) * 224.0 / 255.0 + 128.0;
    precise float cr = ((m.r * 0.5 - m.g * 0.4542) - m.b * 0.0458) * 224.0 / 255.0 + 128.0;
    return ToByte(cb) | (ToByte(cr) << 8);
  }
  precise float3 m = ((((a - gP.rgbOffset) / gP.rgbScale + (b - gP.rgbOffset) / gP.rgbScale) +
                       (c - gP.rgbOffset) / gP.rgbScale) + (d - gP.rgbOffset) / gP.rgbScale) * 0.25;
  precise float y = gP.kr * m.x + gP.kg * m.y + gP.kb * m.z;
  precise float cb = (m.z - y) / (2.0 * (1.0 - gP.kb));
  precise float cr = (m.x - y) / (2.0 * (1.0 - gP.kr));
  return ToByte(128.0 + gP.cScale * cb) | (ToByte(128.0 + gP.cScale * cr) << 8);
}

// Four columns by two rows per thread, so that every store is a whole
// 4-byte word: two words of luma and one of chroma (two Cb/Cr pairs). The
// width is even; columns past it are padding in gOut's rows.
[numthreads(8, 8, 1)]
void CSRgbToNv12(uint3 id : SV_DispatchThreadID) {
  uint x4 = id.x * 4u;
  uint y0 = id.y * 2u;
  if (x4 >= gP.width || y0 >= gP.height) return;
  float3 top[4];
  float3 bottom[4];
  uint luma0 = 0u;
  uint luma1 = 0u;
  [unroll] for (uint k = 0u; k < 4u; ++k) {
    uint x = min(x4 + k, gP.width - 1u);
    top[k] = RgbCodes(gIn.Load(y0 * gP.inPitch + x * 4u));
    bottom[k] = RgbCodes(gIn.Load((y0 + 1u) * gP.inPitch + x * 4u));
    if (x4 + k < gP.width) {
      luma0 |= LumaByte(top[k]) << (8u * k);
      luma1 |= LumaByte(bottom[k]) << (8u * k);
    }
  }
  uint chroma = ChromaBytes(top[0], top[1], bottom[0], bottom[1]);
  if (x4 + 2u < gP.width) chroma |= ChromaBytes(top[2], top[3], bottom[2], bottom[3]) << 16;
  gOut.Store(y0 * gP.outPitch + x4, luma0);
  gOut.Store((y0 + 1u) * gP.outPitch + x4, luma1);
  gOut.Store(gP.chromaOffset + id.y * gP.outPitch + x4, chroma);
}

// RGB to RGB of another byte order.
[numthreads(8, 8, 1)]
void CSRgbToRgb(uint3 id : SV_DispatchThreadID) {
  if (id.x >= gP.width || id.y >= gP.height) return;
  uint t = gIn.Load(id.y * gP.inPitch + id.x * 4u);
  uint a = gP.opaque != 0u ? 255u : (t >> (gP.inLayout.w * 8u)) & 0xFFu;
  uint px = (((t >> (gP.inLayout.x * 8u)) & 0xFFu) << (gP.outLayout.x * 8u)) |
            (((t >> (gP.inLayout.y * 8u)) & 0xFFu) << (gP.outLayout.y * 8u)) |
            (((t >> (gP.inLayout.z * 8u)) & 0xFFu) << (gP.outLayout.z * 8u)) | (a << (gP.outLayout.w * 8u));
  gOut.Store(id.y * gP.outPitch + id.x * 4u, px);
}
