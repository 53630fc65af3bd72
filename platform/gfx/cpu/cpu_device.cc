/*
 * A software GPU backend. Textures and buffers are zeroed, 64-byte-aligned heap memory, and
 * shaders are replaced by C++ twin functions found by entry-point name. The context rasterises
 * triangles row by row on a thread pool. A three-vertex draw is held until the next context call,
 * so that an RGB-to-NV12 job on its target can shade and pack each row pair together; every other
 * call first runs the held draw. Video jobs convert between YUV and RGB layouts with the row
 * helpers.
 */
#include "platform/gfx/cpu/cpu_device.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/gfx/cpu/nv12_pack.h"
#include "platform/gfx/cpu/store_row.h"
#include "platform/gfx/cpu/thread_pool.h"
#include "platform/gfx/cpu/video_convert.h"
#include "platform/gfx/front_end.h"
#include "platform/gfx/twin.h"

namespace gfx::cpu {

namespace {

// aligned_alloc needs a size that is a multiple of this alignment, which is why AllocateZeroed
// rounds sizes up.
constexpr size_t kMemoryAlign = 64;
// Copies are split across the pool in blocks of this many bytes: one thread
// moves a frame far slower than the memory system can.
constexpr size_t kCopyBlock = 64 * 1024;

// Process-wide, because a thread may run draws of several devices.
uint64_t NextDrawId() {
  static std::atomic<uint64_t> last{0};
  // Ids start at 1 and never repeat across devices or threads. Each draw hands one to the pixel
  // twin.
  return ++last;
}

struct FreeAligned {
  void operator()(uint8_t* p) const { std::free(p); }
};
using Memory = std::unique_ptr<uint8_t, FreeAligned>;

Memory AllocateZeroed(size_t size) {
  // Rounds up to the alignment: 100 bytes becomes 128.
  size = (size + kMemoryAlign - 1) / kMemoryAlign * kMemoryAlign;
  auto* p = static_cast<uint8_t*>(std::aligned_alloc(kMemoryAlign, size));
  // Zeroed, so a texture made without initial data reads as all zero. An allocation failure comes
  // back as an empty Memory, which callers turn into E_OUTOFMEMORY.
  if (p) std::memset(p, 0, size);
  return Memory(p);
}

// ---- objects ----

class CpuTexture final : public BackendTexture {
 public:
  // Pitch and row count are computed once from the description, and the memory must hold Pitch() *
  // Rows() bytes.
  CpuTexture(const TextureDesc& desc, Memory memory)
      : BackendTexture(Backend::kCpu, desc), pitch_(RowPitchOf(desc)), rows_(MemoryRowsOf(desc)),
        memory_(std::move(memory)) {}
  uint8_t* Data() const { return memory_.get(); }
  uint32_t Pitch() const { return pitch_; }
  // Rows of memory: the luma rows and, for NV12, the chroma rows after them.
  uint32_t Rows() const { return rows_; }
  size_t Bytes() const { return static_cast<size_t>(pitch_) * rows_; }
  // The bytes each row actually uses. Row copies move only these, not the full pitch.
  uint32_t RowBytes() const { return RowBytesOf(desc_); }

 private:
  uint32_t pitch_;
  uint32_t rows_;
  Memory memory_;
};

class CpuBuffer final : public BackendBuffer {
 public:
  CpuBuffer(const BufferDesc& desc, Memory memory)
      : BackendBuffer(Backend::kCpu, desc), memory_(std::move(memory)) {}
  uint8_t* Data() const { return memory_.get(); }

 private:
  Memory memory_;
};

class CpuShaderResourceView final : public ShaderResourceView {
 public:
  explicit CpuShaderResourceView(Ref<CpuTexture> t) : texture(std::move(t)) {}
  Ref<CpuTexture> texture;
};

class CpuRenderTargetView final : public RenderTargetView {
 public:
  explicit CpuRenderTargetView(Ref<CpuTexture> t) : texture(std::move(t)) {}
  Ref<CpuTexture> texture;
};

class CpuSamplerState final : public SamplerState {
 public:
  explicit CpuSamplerState(const SamplerDesc& d) : desc(d) {}
  SamplerDesc desc;
};

class CpuVertexShader final : public VertexShader {
 public:
  explicit CpuVertexShader(VertexTwin t) : twin(t) {}
  VertexTwin twin;
};

class CpuPixelShader final : public PixelShader {
 public:
  explicit CpuPixelShader(PixelTwin t) : twin(t) {}
  PixelTwin twin;
};

// ---- device ----

class CpuDevice final : public DeviceFrontEnd {
 public:
  // The thread count is only reported by Name; the context owns the pool that does the work.
  CpuDevice(uint32_t threads, bool video) : DeviceFrontEnd(Backend::kCpu, video, {}), threads_(threads) {}

  std::string Name() const override {
    return "CPU software device (" + std::to_string(threads_) + " threads)";
  }

 private:
  HRESULT MakeTexture2D(const TextureDesc& d, const SubresourceData* initial, Ref<Texture2D>* out) override {
    Memory memory = AllocateZeroed(static_cast<size_t>(RowPitchOf(d)) * MemoryRowsOf(d));
    if (!memory) return E_OUTOFMEMORY;
    auto texture = std::make_shared<CpuTexture>(d, std::move(memory));
    if (initial && initial->data) {
      uint32_t rowBytes = texture->RowBytes();
      // A row pitch of 0 means tightly packed source rows, each RowBytes long.
      uint32_t srcPitch = initial->rowPitch ? initial->rowPitch : rowBytes;
      // Rows() includes the NV12 chroma rows, so the initial data must cover them too.
      for (uint32_t y = 0; y < texture->Rows(); ++y)
        std::memcpy(texture->Data() + static_cast<size_t>(y) * texture->Pitch(),
                    static_cast<const uint8_t*>(initial->data) + static_cast<size_t>(y) * srcPitch,
                    rowBytes);
    }
    *out = texture;
    return S_OK;
  }

  HRESULT MakeBuffer(const BufferDesc& d, const SubresourceData* initial, Ref<Buffer>* out) override {
    Memory memory = AllocateZeroed(d.byteWidth);
    if (!memory) return E_OUTOFMEMORY;
    auto buffer = std::make_shared<CpuBuffer>(d, std::move(memory));
    // Initial data must provide all byteWidth bytes.
    if (initial && initial->data) std::memcpy(buffer->Data(), initial->data, d.byteWidth);
    *out = buffer;
    return S_OK;
  }

  HRESULT MakeShaderResourceView(Ref<BackendTexture> texture, Ref<ShaderResourceView>* out) override {
    *out = std::make_shared<CpuShaderResourceView>(std::static_pointer_cast<CpuTexture>(std::move(texture)));
    return S_OK;
  }

  HRESULT MakeRenderTargetView(Ref<BackendTexture> texture, Ref<RenderTargetView>* out) override {
    *out = std::make_shared<CpuRenderTargetView>(std::static_pointer_cast<CpuTexture>(std::move(texture)));
    return S_OK;
  }

  HRESULT MakeSamplerState(const SamplerDesc& d, Ref<SamplerState>* out) override {
    *out = std::make_shared<CpuSamplerState>(d);
    return S_OK;
  }

  // The code itself is not run: the twin registered under its entry point is.
  HRESULT MakeVertexShader(const void*, size_t, const std::string& entry, Ref<VertexShader>* out) override {
    // An entry point with no registered twin is refused with E_INVALIDARG.
    VertexTwin twin = FindVertexTwin(entry);
    if (!twin) return E_INVALIDARG;
    *out = std::make_shared<CpuVertexShader>(twin);
    return S_OK;
  }

  HRESULT MakePixelShader(const void*, size_t, const std::string& entry, Ref<PixelShader>* out) override {
    PixelTwin twin = FindPixelTwin(entry);
    if (!twin) return E_INVALIDARG;
    *out = std::make_shared<CpuPixelShader>(twin);
    return S_OK;
  }

  uint32_t threads_;
};

// ---- immediate context ----

struct CpuTypes {
  static constexpr Backend kBackend = Backend::kCpu;
  using VertexShader = CpuVertexShader;
  using PixelShader = CpuPixelShader;
  using Buffer = CpuBuffer;
  using ShaderResourceView = CpuShaderResourceView;
  using SamplerState = CpuSamplerState;
  using RenderTargetView = CpuRenderTargetView;
};

class CpuContext final : public BoundContext<CpuTypes> {
 public:
  // threads sizes the pool; CreateCpuDevice reads the resulting size back through ThreadCount.
  CpuContext(uint32_t threads, bool video) : BoundContext(video), pool_(threads) {}
  uint32_t ThreadCount() const { return pool_.Size(); }

  ~CpuContext() override {
    // Runs any waiting draw so that its writes land before the objects it holds are released.
    std::lock_guard<std::mutex> lock(mutex_);
    RunPendingDraw();
  }

  // A draw of one triangle waits for the next call of the context, so that
  // an NV12 conversion of its render target right after it can pack each
  // pair of rows as soon as they are drawn, while they are in the cache.
  // Every other call runs it first.
  void Draw(uint32_t vertexCount, uint32_t startVertex) override {
    std::lock_guard<std::mutex> lock(mutex_);
    RunPendingDraw();
    // A draw missing the triangle-list topology, either shader, the target or the viewport does
    // nothing, but only after any waiting draw has run.
    if (topology_ != PRIMITIVE_TOPOLOGY_TRIANGLELIST || !vs_ || !ps_ || !target_ || !hasViewport_)
      return;
    ShaderBindings vsb = Bindings(vsConstants_);
    ShaderBindings psb = Bindings(psConstants_);
    psb.drawId = NextDrawId();
    for (uint32_t i = 0; i < kMaxShaderResources; ++i)
      if (psViews_[i]) psb.textures[i] = Sampled(*psViews_[i]->texture);
    for (uint32_t i = 0; i < kMaxSamplers; ++i)
      if (psSamplers_[i]) psb.samplers[i] = &psSamplers_[i]->desc;
    if (vertexCount == 3) {
      // Held instead of run. KeepBound takes references to the bound objects so they stay alive
      // even if they are unbound before the draw runs.
      hasPending_ = SetUpTriangle(vsb, psb, startVertex, &pending_.rows);
      if (hasPending_) KeepBound(&pending_);
      return;
    }
    // Vertices past the last full triple are ignored: 7 vertices draw two triangles.
    for (uint32_t v = 0; v + 3 <= vertexCount; v += 3) {
      TriangleRows triangle;
      if (SetUpTriangle(vsb, psb, startVertex + v, &triangle)) RunRows(triangle);
    }
  }

  // Work is done when each call returns, but for a draw waiting for the
  // next call, which this runs.
  void Flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    RunPendingDraw();
  }

 private:
  struct ScreenVertex {
    double x, y;
  };

  // One triangle of a draw, set up to shade any of its rows.
  struct TriangleRows {
    ShaderBindings psb;
    PixelTwin twin = nullptr;
    VertexOutput vo[3];
    ScreenVertex sv[3];
    // Varyings as planes a + dx * (x - x0) + dy * (y - y0) over the screen.
    double dx[kMaxVaryings][4];
    double dy[kMaxVaryings][4];
    const CpuTexture* target = nullptr;
    int vx0 = 0, vx1 = 0, vy0 = 0, vy1 = 0;  // viewport within the target
    // The colour write mask. With kColorWriteAll, the twin may write texels itself.
    uint8_t mask = 0;
    RgbLayout layout;
    // Counts viewport rows, not triangle rows. ShadeRows skips rows the triangle misses.
    uint32_t Rows() const { return static_cast<uint32_t>(vy1 - vy0); }
  };

  // A draw not yet run, with what it reads and writes held alive.
  struct PendingDraw {
    TriangleRows rows;
    Ref<CpuPixelShader> ps;
    Ref<CpuBuffer> constants[kMaxConstantBuffers];
    Ref<CpuShaderResourceView> views[kMaxShaderResources];
    Ref<CpuSamplerState> samplers[kMaxSamplers];
    Ref<CpuRenderTargetView> target;
  };

  // Held until the draw has run (kept for the next draw's, so that drawing
  // allocates nothing).
  void KeepBound(PendingDraw* d) const {
    // Only pixel-side bindings are kept, because the vertex twin already ran in SetUpTriangle.
    d->ps = ps_;
    for (uint32_t i = 0; i < kMaxConstantBuffers; ++i) d->constants[i] = psConstants_[i];
    for (uint32_t i = 0; i < kMaxShaderResources; ++i) d->views[i] = psViews_[i];
    for (uint32_t i = 0; i < kMaxSamplers; ++i) d->samplers[i] = psSamplers_[i];
    d->target = target_;
  }

  void RunPendingDraw() {
    if (!hasPending_) return;
    // Cleared first, so the draw runs at most once.
    hasPending_ = false;
    RunRows(pending_.rows);
    // References are dropped only after shading, because ShadeRows reads through the held buffers,
    // views and target.
    ReleasePending();
  }

  void ReleasePending() {
    pending_.ps.reset();
    for (auto& c : pending_.constants) c.reset();
    for (auto& v : pending_.views) v.reset();
    for (auto& s : pending_.samplers) s.reset();
    pending_.target.reset();
  }

  void RunRows(const TriangleRows& t) {
    // ParallelFor splits [0, Rows()) into ranges. Each range shades rows of its own, so no two
    // threads write the same pixel.
    pool_.ParallelFor(t.Rows(), [&](uint32_t begin, uint32_t end) { ShadeRows(t, begin, end); });
  }

  void CopyBytes(uint8_t* dst, const uint8_t* src, size_t bytes) {
    auto blocks = static_cast<uint32_t>((bytes + kCopyBlock - 1) / kCopyBlock);
    pool_.ParallelFor(blocks, [&](uint32_t begin, uint32_t end) {
      // Block b covers bytes [b * 65536, (b + 1) * 65536), and the last block is cut at bytes. For
      // example, 100000 bytes make 2 blocks, and the second copies 34464 bytes.
      size_t from = begin * kCopyBlock;
      std::memcpy(dst + from, src + from, std::min(bytes, end * kCopyBlock) - from);
    });
  }

  void CopyTexture(BackendTexture& dst, BackendTexture& src) override {
    // Copies, updates and maps each run a waiting draw first, so they see its pixels.
    RunPendingDraw();
    auto& d = static_cast<CpuTexture&>(dst);
    // The destination's full size is copied, so the source must be at least that large.
    CopyBytes(d.Data(), static_cast<CpuTexture&>(src).Data(), d.Bytes());
  }

  void CopyBuffer(BackendBuffer& dst, BackendBuffer& src) override {
    RunPendingDraw();
    CopyBytes(static_cast<CpuBuffer&>(dst).Data(), static_cast<CpuBuffer&>(src).Data(), dst.Desc().byteWidth);
  }

  void UpdateTexture(BackendTexture& dst, const void* data, uint32_t rowPitch) override {
    RunPendingDraw();
    auto& t = static_cast<CpuTexture&>(dst);
    uint32_t rowBytes = t.RowBytes();
    // 0 means tightly packed source rows.
    if (rowPitch == 0) rowPitch = rowBytes;
    pool_.ParallelFor(t.Rows(), [&](uint32_t begin, uint32_t end) {
      for (uint32_t y = begin; y < end; ++y)
        std::memcpy(t.Data() + static_cast<size_t>(y) * t.Pitch(),
                    static_cast<const uint8_t*>(data) + static_cast<size_t>(y) * rowPitch, rowBytes);
    });
  }

  void UpdateBuffer(BackendBuffer& dst, const void* data) override {
    RunPendingDraw();
    std::memcpy(static_cast<CpuBuffer&>(dst).Data(), data, dst.Desc().byteWidth);
  }

  HRESULT MapTexture(BackendTexture& texture, MapType, MappedSubresource* out) override {
    RunPendingDraw();
    auto& t = static_cast<CpuTexture&>(texture);
    *out = {t.Data(), t.Pitch(), static_cast<uint32_t>(t.Bytes())};
    return S_OK;
  }

  HRESULT MapBuffer(BackendBuffer& buffer, MapType, MappedSubresource* out) override {
    RunPendingDraw();
    uint32_t bytes = buffer.Desc().byteWidth;
    *out = {static_cast<CpuBuffer&>(buffer).Data(), bytes, bytes};
    return S_OK;
  }

  HRESULT RunVideoJob(const VideoJob& job) override {
    const auto& in = static_cast<const CpuTexture&>(*job.in);
    auto& out = static_cast<CpuTexture&>(*job.out);
    // The fused path applies only when the waiting draw renders exactly this input, covering every
    // row of an even-height texture. The draw is then shaded and packed in one pass instead of
    // being run first.
    if (job.op == VideoOp::kRgbToNv12 && job.packBt709 && DrawsWholeTexture(in)) {
      DrawAndPackBt709(in, out);
      return S_OK;
    }
    RunPendingDraw();
    switch (job.op) {
      case VideoOp::kYuvToRgb:
        YuvToRgb(job.conversion, in, out);
        break;
      case VideoOp::kRgbToNv12:
        if (job.packBt709)
          PackBt709(in, out);
        else
          RgbToNv12(job.conversion, in, out);
        break;
      case VideoOp::kRgbToRgb:
        RgbToRgb(in, out);
        break;
    }
    return S_OK;
  }

  // Reads the size of target_, so a render target must be bound; Draw checks that before calling.
  ShaderBindings Bindings(const Ref<CpuBuffer> (&constants)[kMaxConstantBuffers]) const {
    ShaderBindings b;
    for (uint32_t i = 0; i < kMaxConstantBuffers; ++i) {
      if (!constants[i]) continue;
      b.constants[i] = constants[i]->Data();
      b.constantSize[i] = constants[i]->Desc().byteWidth;
    }
    b.targetWidth = target_->texture->Desc().width;
    b.targetHeight = target_->texture->Desc().height;
    b.viewport = viewport_;
    return b;
  }

  static SampledTexture Sampled(const CpuTexture& t) {
    SampledTexture s;
    s.data = t.Data();
    s.width = t.Desc().width;
    s.height = t.Desc().height;
    s.rowPitch = t.Pitch();
    s.format = t.Desc().format;
    RgbLayout l = LayoutOf(s.format);
    s.rOffset = l.r;
    s.gOffset = l.g;
    s.bOffset = l.b;
    s.aOffset = l.a;
    // X8 formats store no alpha, so sampling reports it as 1.
    s.alphaIsOne = s.format == FORMAT_B8G8R8X8_UNORM;
    return s;
  }

  // False when the triangle covers no pixel of the viewport.
  bool SetUpTriangle(const ShaderBindings& vsb, const ShaderBindings& psb, uint32_t firstVertex,
                     TriangleRows* t) {
    VertexOutput* vo = t->vo;
    ScreenVertex* sv = t->sv;
    for (uint32_t i = 0; i < 3; ++i) {
      vs_->twin(vsb, firstVertex + i, &vo[i]);
      // A w of 0 is treated as 1 to avoid dividing by zero. Positions are then mapped to viewport
      // pixels with Y flipped, so clip y = +1 lands on topLeftY.
      double w = vo[i].position.w != 0 ? vo[i].position.w : 1.0;
      sv[i].x = viewport_.topLeftX + (vo[i].position.x / w + 1.0) * 0.5 * viewport_.width;
      sv[i].y = viewport_.topLeftY + (1.0 - vo[i].position.y / w) * 0.5 * viewport_.height;
    }
    // Twice the signed area. Zero means a degenerate triangle that covers no pixel.
    double area = (sv[1].x - sv[0].x) * (sv[2].y - sv[0].y) - (sv[2].x - sv[0].x) * (sv[1].y - sv[0].y);
    if (area == 0) return false;
    for (uint32_t v = 0; v < kMaxVaryings; ++v) {
      const Float4* f[3] = {&vo[0].varyings[v], &vo[1].varyings[v], &vo[2].varyings[v]};
      for (uint32_t c = 0; c < 4; ++c) {
        double a0 = Component(*f[0], c), a1 = Component(*f[1], c), a2 = Component(*f[2], c);
        // Solves for the plane through the three vertex values, giving the change per pixel in x
        // and y. For example, vertices at (0,0), (2,0) and (0,2) with values 0, 1 and 0 give area
        // 4, dx = 0.5 and dy = 0.
        t->dx[v][c] = ((a1 - a0) * (sv[2].y - sv[0].y) - (a2 - a0) * (sv[1].y - sv[0].y)) / area;
        t->dy[v][c] = ((a2 - a0) * (sv[1].x - sv[0].x) - (a1 - a0) * (sv[2].x - sv[0].x)) / area;
      }
    }
    const CpuTexture& rt = *target_->texture;
    int rtW = static_cast<int>(rt.Desc().width), rtH = static_cast<int>(rt.Desc().height);
    // Pixel centres sit at +0.5, so the first column whose centre is at or past x is ceil(x -
    // 0.5). A viewport from 0 wide 1920 gives columns [0, 1920), clamped to the target.
    t->vx0 = std::max(0, static_cast<int>(std::ceil(viewport_.topLeftX - 0.5)));
    t->vx1 = std::min(rtW, static_cast<int>(std::ceil(viewport_.topLeftX + viewport_.width - 0.5)));
    t->vy0 = std::max(0, static_cast<int>(std::ceil(viewport_.topLeftY - 0.5)));
    t->vy1 = std::min(rtH, static_cast<int>(std::ceil(viewport_.topLeftY + viewport_.height - 0.5)));
    if (t->vx0 >= t->vx1 || t->vy0 >= t->vy1) return false;
    t->psb = psb;
    t->twin = ps_->twin;
    t->target = &rt;
    t->mask = WriteMask();
    t->layout = LayoutOf(rt.Desc().format);
    return true;
  }

  // Shades rows [begin, end) of the viewport.
  static void ShadeRows(const TriangleRows& t, uint32_t begin, uint32_t end) {
    // A per-thread buffer for a row's four float planes. It grows for wider rows and never
    // shrinks, so shading allocates nothing once every thread has seen its widest row.
    thread_local std::vector<float> scratch;
    const VertexOutput* vo = t.vo;
    const CpuTexture& rt = *t.target;
    for (uint32_t r = begin; r < end; ++r) {
      int y = t.vy0 + static_cast<int>(r);
      double yc = y + 0.5;
      int x0, x1;
      if (!RowSpan(t.sv, yc, &x0, &x1)) continue;
      x0 = std::max(x0, t.vx0);
      x1 = std::min(x1, t.vx1);
      if (x0 >= x1) continue;
      uint32_t n = static_cast<uint32_t>(x1 - x0);
      if (scratch.size() < 4 * static_cast<size_t>(n)) scratch.resize(4 * static_cast<size_t>(n));
      PixelSpan span;
      span.y = static_cast<uint32_t>(y);
      span.x0 = static_cast<uint32_t>(x0);
      span.count = n;
      // Offsets from vertex 0 to the first pixel centre of the span. Each varying starts at a +
      // dx*px + dy*py and steps by dx per pixel to the right.
      double px = x0 + 0.5 - t.sv[0].x, py = yc - t.sv[0].y;
      for (uint32_t v = 0; v < kMaxVaryings; ++v) {
        float at[4], step[4];
        for (uint32_t c = 0; c < 4; ++c) {
          at[c] = static_cast<float>(Component(vo[0].varyings[v], c) + t.dx[v][c] * px + t.dy[v][c] * py);
          step[c] = static_cast<float>(t.dx[v][c]);
        }
        span.varyings[v] = {at[0], at[1], at[2], at[3]};
        span.varyingsDx[v] = {step[0], step[1], step[2], step[3]};
      }
      span.r = scratch.data();
      span.g = span.r + n;
      span.b = span.g + n;
      span.a = span.b + n;
      uint8_t* out = rt.Data() + static_cast<size_t>(y) * rt.Pitch() + 4 * x0;
      bool texelsWritten = false;
      // With every channel enabled, the twin may store texels straight into the target and report
      // that through texelsWritten. Otherwise it fills the float planes, and StoreRow applies the
      // mask.
      if (t.mask == kColorWriteAll) {
        span.texels = out;
        span.texelR = t.layout.r;
        span.texelG = t.layout.g;
        span.texelB = t.layout.b;
        span.texelA = t.layout.a;
        span.texelsWritten = &texelsWritten;
      }
      t.twin(t.psb, span);
      if (!texelsWritten) StoreRow(span, t.layout, t.mask, out);
    }
  }

  // Whether the waiting draw writes every row of `texture`, in row pairs.
  bool DrawsWholeTexture(const CpuTexture& texture) const {
    if (!hasPending_ || pending_.rows.target != &texture) return false;
    const TriangleRows& t = pending_.rows;
    // The draw must start at row 0 and end at the last row, and the height must be even, because
    // packing works on row pairs.
    return t.vy0 == 0 && t.vy1 == static_cast<int>(texture.Desc().height) && texture.Desc().height % 2 == 0;
  }

  // The waiting draw and PackBt709 of its target, row pair by row pair.
  void DrawAndPackBt709(const CpuTexture& in, CpuTexture& out) {
    // Cleared here because the draw runs inside this call and not through RunPendingDraw.
    hasPending_ = false;
    const TriangleRows& draw = pending_.rows;
    uint32_t w = in.Desc().width, h = in.Desc().height;
    // The chroma plane begins right after the h luma rows and uses the same pitch.
    Nv12Planes planes{out.Data(), out.Pitch(), out.Data() + static_cast<size_t>(h) * out.Pitch(), out.Pitch()};
    // Each pair is shaded and then packed at once by the same thread, so the two new rows are read
    // back while still cached.
    pool_.ParallelFor(h / 2, [&](uint32_t begin, uint32_t end) {
      for (uint32_t pair = begin; pair < end; ++pair) {
        ShadeRows(draw, 2 * pair, 2 * pair + 2);
        PackBt709RowPairs(in.Data(), in.Pitch(), w, h, pair, pair + 1, planes, PackKernel::kFastest);
      }
    });
    ReleasePending();
  }

  static double Component(const Float4& f, uint32_t c) {
    return c == 0 ? f.x : c == 1 ? f.y : c == 2 ? f.z : f.w;
  }

  // Columns [x0, x1) whose pixel centres lie inside the triangle on the
  // horizontal line y = yc.
  static bool RowSpan(const ScreenVertex (&sv)[3], double yc, int* x0, int* x1) {
    double lo = 0, hi = 0;
    int hits = 0;
    for (int e = 0; e < 3; ++e) {
      const ScreenVertex& a = sv[e];
      const ScreenVertex& b = sv[(e + 1) % 3];
      // An edge counts only when yc lies in [lower y, upper y). A vertex is then crossed by one of
      // its edges, not two, and horizontal edges never count, which also keeps the division below
      // finite.
      if ((a.y <= yc && yc < b.y) || (b.y <= yc && yc < a.y)) {
        double x = a.x + (yc - a.y) * (b.x - a.x) / (b.y - a.y);
        lo = hits ? std::min(lo, x) : x;
        hi = hits ? std::max(hi, x) : x;
        ++hits;
      }
    }
    // Fewer than two crossings means the line misses the triangle.
    if (hits < 2) return false;
    *x0 = static_cast<int>(std::ceil(lo - 0.5));
    *x1 = static_cast<int>(std::ceil(hi - 0.5));
    // Same centre rule as the viewport: a span from 10.2 to 13.7 gives columns [10, 14), whose
    // centres 10.5 to 13.5 all lie inside.
    return *x0 < *x1;
  }

  static void StoreRow(const PixelSpan& s, RgbLayout l, uint8_t mask, uint8_t* out) {
    if (mask == kColorWriteAll) {
      StoreUnorm8Row(s.r, s.g, s.b, s.a, s.count, l, out);
      return;
    }
    for (uint32_t i = 0; i < s.count; ++i) {
      uint8_t* px = out + 4 * i;
      // Bits 1, 2, 4 and 8 select red, green, blue and alpha. Unselected channels keep their old
      // bytes.
      if (mask & 1) px[l.r] = static_cast<uint8_t>(Unorm8(s.r[i]));
      if (mask & 2) px[l.g] = static_cast<uint8_t>(Unorm8(s.g[i]));
      if (mask & 4) px[l.b] = static_cast<uint8_t>(Unorm8(s.b[i]));
      if (mask & 8) px[l.a] = static_cast<uint8_t>(Unorm8(s.a[i]));
    }
  }

  void YuvToRgb(const ColorConversion& c, const CpuTexture& in, CpuTexture& out) {
    uint32_t w = in.Desc().width, h = in.Desc().height;
    RgbLayout l = LayoutOf(out.Desc().format);
    bool nv12 = in.Desc().format == FORMAT_NV12;
    pool_.ParallelFor(h, [&](uint32_t begin, uint32_t end) {
      for (uint32_t y = begin; y < end; ++y) {
        const uint8_t* row = in.Data() + static_cast<size_t>(y) * in.Pitch();
        uint8_t* dst = out.Data() + static_cast<size_t>(y) * out.Pitch();
        if (nv12) {
          // Chroma rows follow the h luma rows, one per row pair: luma rows 4 and 5 both read
          // chroma row h + 2.
          const uint8_t* chroma = in.Data() + static_cast<size_t>(h + y / 2) * in.Pitch();
          Nv12RowToRgb(c, row, chroma, w, l, dst);
        } else {
          Yuy2RowToRgb(c, row, w, l, dst);
        }
      }
    });
  }

  void RgbToNv12(const ColorConversion& c, const CpuTexture& in, CpuTexture& out) {
    uint32_t w = in.Desc().width, h = in.Desc().height;
    RgbLayout l = LayoutOf(in.Desc().format);
    pool_.ParallelFor(h / 2, [&](uint32_t begin, uint32_t end) {
      for (uint32_t pair = begin; pair < end; ++pair) {
        uint32_t y = 2 * pair;
        const uint8_t* r0 = in.Data() + static_cast<size_t>(y) * in.Pitch();
        uint8_t* l0 = out.Data() + static_cast<size_t>(y) * out.Pitch();
        // Two RGB rows become two luma rows plus the one interleaved chroma row at h + pair.
        uint8_t* chroma = out.Data() + static_cast<size_t>(h + pair) * out.Pitch();
        RgbRowsToNv12(c, r0, r0 + in.Pitch(), w, l, l0, l0 + out.Pitch(), chroma);
      }
    });
  }

  // The program's own colour definition: the vectorised packing kernel.
  void PackBt709(const CpuTexture& in, CpuTexture& out) {
    uint32_t w = in.Desc().width, h = in.Desc().height;
    Nv12Planes planes{out.Data(), out.Pitch(), out.Data() + static_cast<size_t>(h) * out.Pitch(),
                      out.Pitch()};
    pool_.ParallelFor(h / 2, [&](uint32_t begin, uint32_t end) {
      // Each task packs its whole range of pairs in one call to the kernel.
      PackBt709RowPairs(in.Data(), in.Pitch(), w, h, begin, end, planes, PackKernel::kFastest);
    });
  }

  void RgbToRgb(const CpuTexture& in, CpuTexture& out) {
    RgbLayout li = LayoutOf(in.Desc().format), lo = LayoutOf(out.Desc().format);
    bool opaque = in.Desc().format == FORMAT_B8G8R8X8_UNORM;
    uint32_t w = in.Desc().width;
    pool_.ParallelFor(in.Desc().height, [&](uint32_t begin, uint32_t end) {
      for (uint32_t y = begin; y < end; ++y) {
        const uint8_t* s = in.Data() + static_cast<size_t>(y) * in.Pitch();
        uint8_t* d = out.Data() + static_cast<size_t>(y) * out.Pitch();
        for (uint32_t x = 0; x < w; ++x, s += 4, d += 4) {
          d[lo.r] = s[li.r];
          d[lo.g] = s[li.g];
          d[lo.b] = s[li.b];
          // An X8 input has no stored alpha, so the output alpha is 255.
          d[lo.a] = opaque ? 255 : s[li.a];
        }
      }
    });
  }

  ThreadPool pool_;
  // Reused from draw to draw so that holding one allocates nothing. Meaningful only while
  // hasPending_ is set.
  PendingDraw pending_;
  bool hasPending_ = false;
};

}  // namespace

HRESULT CreateCpuDevice(const DeviceOptions& options, Ref<Device>* device,
                        Ref<DeviceContext>* context) {
  // Both outputs are required; either one null gives E_POINTER.
  if (!device || !context) return E_POINTER;
  // The context is built first because it owns the pool, and the device reports that pool's thread
  // count.
  auto ctx = std::make_shared<CpuContext>(options.threads, options.videoSupport);
  // The pool decides the real thread count (0 = hardware threads).
  *device = std::make_shared<CpuDevice>(ctx->ThreadCount(), options.videoSupport);
  *context = ctx;
  return S_OK;
}

}  // namespace gfx::cpu
