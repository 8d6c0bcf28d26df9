// The export module: the HDF5 file of the field export, written into a file
// the program has made (output/field_export.cpp); built with HDF5 into a
// module of its own. Every object is closed before its function returns,
// the file itself by close(), so that nothing of a file is left open after
// it, on any path.
#include "output/export_module.h"

#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Chunks of about this many points: four planes of a 64^3 grid, small
// enough for the default chunk cache, and many enough in a frame for the
// program's threads to deflate at once.
constexpr std::size_t CHUNK_POINTS = 1 << 14;
// Deflate level: the fast end, since a run may export every frame; the
// byte shuffle before it does most of the work on the doubles.
constexpr unsigned DEFLATE_LEVEL = 1;

// ---------------------------------------------------------------------------
// A file driver that reads and writes one open descriptor, the program's
// temporary file: the library never opens a file by name, and a failed
// write keeps the system's reason.

struct descriptor_access {
    int fd;
    int* write_errno;  // where the first failure of a write is noted
};

struct descriptor_file {
    H5FD_t base;  // first: the library's part
    int fd;
    int* write_errno;
    haddr_t eoa;
    haddr_t eof;
};

constexpr haddr_t DESCRIPTOR_MAXADDR = (static_cast<haddr_t>(1) << (8 * sizeof(off_t) - 1)) - 1;

descriptor_file* as_descriptor(H5FD_t* file) { return reinterpret_cast<descriptor_file*>(file); }
const descriptor_file* as_descriptor(const H5FD_t* file) { return reinterpret_cast<const descriptor_file*>(file); }

void note_failure(descriptor_file* file, int error_number) {
    if (*file->write_errno == 0) *file->write_errno = error_number;
}

H5FD_t* descriptor_open(const char*, unsigned flags, hid_t access, haddr_t maxaddr) {
    const auto* info = static_cast<const descriptor_access*>(H5Pget_driver_info(access));
    if (info == nullptr || maxaddr == 0 || maxaddr > DESCRIPTOR_MAXADDR) return nullptr;
    if ((flags & H5F_ACC_TRUNC) != 0 && ::ftruncate(info->fd, 0) != 0) {
        *info->write_errno = errno;
        return nullptr;
    }
    struct stat st;
    if (::fstat(info->fd, &st) != 0) return nullptr;
    auto* file = static_cast<descriptor_file*>(std::calloc(1, sizeof(descriptor_file)));
    if (file == nullptr) return nullptr;
    file->fd = info->fd;
    file->write_errno = info->write_errno;
    file->eof = static_cast<haddr_t>(st.st_size);
    return &file->base;
}

herr_t descriptor_close(H5FD_t* file) {
    std::free(as_descriptor(file));  // the descriptor stays the program's
    return 0;
}

int descriptor_compare(const H5FD_t* a, const H5FD_t* b) {
    const int fa = as_descriptor(a)->fd, fb = as_descriptor(b)->fd;
    return fa < fb ? -1 : fa > fb ? 1 : 0;
}

herr_t descriptor_query(const H5FD_t*, unsigned long* flags) {
    if (flags != nullptr)
        *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
                 H5FD_FEAT_AGGREGATE_SMALLDATA;
    return 0;
}

haddr_t descriptor_get_eoa(const H5FD_t* file, H5FD_mem_t) { return as_descriptor(file)->eoa; }

herr_t descriptor_set_eoa(H5FD_t* file, H5FD_mem_t, haddr_t address) {
    as_descriptor(file)->eoa = address;
    return 0;
}

haddr_t descriptor_get_eof(const H5FD_t* file, H5FD_mem_t) { return as_descriptor(file)->eof; }

herr_t descriptor_get_handle(H5FD_t* file, hid_t, void** handle) {
    *handle = &as_descriptor(file)->fd;
    return 0;
}

herr_t descriptor_read(H5FD_t* base, H5FD_mem_t, hid_t, haddr_t address, size_t size, void* buffer) {
    descriptor_file* file = as_descriptor(base);
    auto* out = static_cast<unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t got = ::pread(file->fd, out, size, static_cast<off_t>(address));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            note_failure(file, errno);
            return -1;
        }
        if (got == 0) {  // beyond the end: zeros, as the library expects
            std::memset(out, 0, size);
            break;
        }
        out += got;
        size -= static_cast<size_t>(got);
        address += static_cast<haddr_t>(got);
    }
    return 0;
}

// A failed write is noted, not reported to the library: the file is lost
// and the program drops it, but the library must still be able to close
// it in order (a close that fails leaves the library's objects of the file
// to its exit handlers, which then crash). Later writes are dropped; the
// module looks at the note after each call into the library.
herr_t descriptor_write(H5FD_t* base, H5FD_mem_t, hid_t, haddr_t address, size_t size, const void* buffer) {
    descriptor_file* file = as_descriptor(base);
    if (*file->write_errno != 0) return 0;
    if (address > DESCRIPTOR_MAXADDR || size > DESCRIPTOR_MAXADDR - address) {
        note_failure(file, EFBIG);
        return 0;
    }
    const auto* in = static_cast<const unsigned char*>(buffer);
    while (size > 0) {
        const ssize_t put = ::pwrite(file->fd, in, size, static_cast<off_t>(address));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) {
            note_failure(file, put < 0 ? errno : EIO);
            return 0;
        }
        in += put;
        size -= static_cast<size_t>(put);
        address += static_cast<haddr_t>(put);
        file->eof = std::max(file->eof, address);
    }
    return 0;
}

herr_t descriptor_flush(H5FD_t*, hid_t, hbool_t) { return 0; }  // the program flushes the file to storage

herr_t descriptor_truncate(H5FD_t* base, hid_t, hbool_t) {
    descriptor_file* file = as_descriptor(base);
    if (file->eoa == file->eof || *file->write_errno != 0) return 0;
    if (::ftruncate(file->fd, static_cast<off_t>(file->eoa)) != 0) {
        note_failure(file, errno);
        return 0;
    }
    file->eof = file->eoa;
    return 0;
}

const H5FD_class_t DESCRIPTOR_DRIVER = {
    "grainview_descriptor",
    DESCRIPTOR_MAXADDR,
    H5F_CLOSE_STRONG,
    nullptr,  // terminate
    nullptr,  // sb_size
    nullptr,  // sb_encode
    nullptr,  // sb_decode
    sizeof(descriptor_access),
    nullptr,  // fapl_get
    nullptr,  // fapl_copy: the access is copied as bytes
    nullptr,  // fapl_free
    0,        // dxpl_size
    nullptr,  // dxpl_copy
    nullptr,  // dxpl_free
    descriptor_open,
    descriptor_close,
    descriptor_compare,
    descriptor_query,
    nullptr,  // get_type_map
    nullptr,  // alloc
    nullptr,  // free
    descriptor_get_eoa,
    descriptor_set_eoa,
    descriptor_get_eof,
    descriptor_get_handle,
    descriptor_read,
    descriptor_write,
    descriptor_flush,
    descriptor_truncate,
    nullptr,  // lock: the program holds the file's lock
    nullptr,  // unlock
    H5FD_FLMAP_DICHOTOMY,
};

// The driver's id, registered once.
hid_t descriptor_driver() {
    static const hid_t id = H5FDregister(&DESCRIPTOR_DRIVER);
    return id;
}

// The first (innermost) message of the library's error stack.
herr_t first_message(unsigned n, const H5E_error2_t* e, void* context) {
    std::string& text = *static_cast<std::string*>(context);
    if (n == 0 && e->desc != nullptr) text = e->desc;
    return 0;
}

std::string library_reason() {
    std::string text;
    H5Ewalk2(H5E_DEFAULT, H5E_WALK_DOWNWARD, first_message, &text);
    H5Eclear2(H5E_DEFAULT);
    if (text.empty()) return "HDF5 error";
    return "HDF5 error: " + text;
}

// Closes an HDF5 object when it goes out of scope.
class handle {
public:
    using closer = herr_t (*)(hid_t);
    handle(hid_t id, closer close) : id_(id), close_(close) {}
    ~handle() {
        if (id_ >= 0) close_(id_);
    }
    handle(const handle&) = delete;
    handle& operator=(const handle&) = delete;
    hid_t get() const { return id_; }
    bool ok() const { return id_ >= 0; }

private:
    hid_t id_;
    closer close_;
};

hid_t utf8_string_type() {
    const hid_t type = H5Tcopy(H5T_C_S1);
    if (type < 0) return type;
    if (H5Tset_size(type, H5T_VARIABLE) < 0 || H5Tset_cset(type, H5T_CSET_UTF8) < 0) {
        H5Tclose(type);
        return -1;
    }
    return type;
}

bool scalar_attribute(hid_t on, const char* name, hid_t file_type, hid_t memory_type, const void* value) {
    handle space(H5Screate(H5S_SCALAR), H5Sclose);
    if (!space.ok()) return false;
    handle attribute(H5Acreate2(on, name, file_type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    return attribute.ok() && H5Awrite(attribute.get(), memory_type, value) >= 0;
}

bool int_attribute(hid_t on, const char* name, std::int32_t value) {
    return scalar_attribute(on, name, H5T_STD_I32LE, H5T_NATIVE_INT32, &value);
}

bool real_attribute(hid_t on, const char* name, double value) {
    return scalar_attribute(on, name, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, &value);
}

bool string_attribute(hid_t on, const char* name, const std::string& value) {
    handle type(utf8_string_type(), H5Tclose);
    if (!type.ok()) return false;
    const char* text = value.c_str();
    return scalar_attribute(on, name, type.get(), type.get(), &text);
}

bool string_list_attribute(hid_t on, const char* name, const std::vector<std::string>& values) {
    handle type(utf8_string_type(), H5Tclose);
    if (!type.ok()) return false;
    const hsize_t size = values.size();
    handle space(values.empty() ? H5Screate(H5S_NULL) : H5Screate_simple(1, &size, nullptr), H5Sclose);
    if (!space.ok()) return false;
    handle attribute(H5Acreate2(on, name, type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
    if (!attribute.ok()) return false;
    if (values.empty()) return true;
    std::vector<const char*> texts;
    for (const std::string& v : values) texts.push_back(v.c_str());
    return H5Awrite(attribute.get(), type.get(), texts.data()) >= 0;
}

// Chunk of whole k rows, as many j rows and then i planes as fit.
void chunk_of(const grid_size& grid, hsize_t chunk[3]) {
    const std::size_t nz = static_cast<std::size_t>(grid.nz);
    const std::size_t rows = std::clamp<std::size_t>(CHUNK_POINTS / nz, 1, static_cast<std::size_t>(grid.ny));
    const std::size_t planes = rows < static_cast<std::size_t>(grid.ny)
                                   ? 1
                                   : std::clamp<std::size_t>(CHUNK_POINTS / (nz * static_cast<std::size_t>(grid.ny)), 1,
                                                             static_cast<std::size_t>(grid.nx));
    chunk[0] = planes;
    chunk[1] = rows;
    chunk[2] = nz;
}


// ---------------------------------------------------------------------------
// A frame's fields, chunk by chunk: each chunk laid out, shuffled and
// deflated as the library's own filters would (the same zlib call, the
// edge chunks filled with the fill value, zeros), in tasks on the
// program's threads, then handed to the library whole (H5Dwrite_chunk), in
// order, on the calling thread.

// Memory for one deflate stream, taken from a block made beforehand on the
// calling thread: the tasks allocate nothing.
struct stream_memory {
    unsigned char* block = nullptr;
    std::size_t size = 0;
    std::size_t used = 0;
};

voidpf take_memory(voidpf opaque, uInt items, uInt size) {
    auto& memory = *static_cast<stream_memory*>(opaque);
    const std::size_t bytes = (static_cast<std::size_t>(items) * size + 15) / 16 * 16;
    if (memory.size - memory.used < bytes) return Z_NULL;
    voidpf p = memory.block + memory.used;
    memory.used += bytes;
    return p;
}
void give_memory(voidpf, voidpf) {}

// What deflateInit at DEFLATE_LEVEL takes (the window, the hash chains, the
// pending buffer and the state), with room to spare.
constexpr std::size_t STREAM_MEMORY = std::size_t{384} << 10;
// Chunks deflated at once: a few for each of the program's threads.
constexpr std::size_t CHUNK_BATCH = 32;

// Each chunk's room in the workspace: its raw bytes, its shuffled bytes,
// its deflated bytes and its deflate stream's memory, one after another.
struct chunk_room {
    std::size_t chunk_bytes;
    std::size_t packed_bytes;  // compressBound of chunk_bytes
    std::size_t each() const { return 2 * chunk_bytes + packed_bytes + STREAM_MEMORY; }
};

struct chunk_job {
    const unsigned char* data;  // the dataset, C order
    std::size_t element;        // bytes an element
    hsize_t dims[3];
    hsize_t chunk[3];
    hsize_t chunks[3];  // along each axis
    chunk_room room;
    unsigned char* workspace;
    std::size_t* sizes;  // of the deflated bytes, 0 when deflate failed
    std::size_t first_chunk = 0;  // of the batch
};
// Task n of a batch: chunk first_chunk + n, in room n of the workspace.
void pack_chunk(void* context, int n) {
    chunk_job& job = *static_cast<chunk_job*>(context);
    const std::size_t index = static_cast<std::size_t>(n);
    const std::size_t chunk_number = job.first_chunk + index;
    const hsize_t c0 = chunk_number / (job.chunks[1] * job.chunks[2]);
    const hsize_t c1 = chunk_number / job.chunks[2] % job.chunks[1];
    const hsize_t c2 = chunk_number % job.chunks[2];
    unsigned char* const raw = job.workspace + index * job.room.each();
    unsigned char* const shuffled = raw + job.room.chunk_bytes;
    unsigned char* const packed = shuffled + job.room.chunk_bytes;
    unsigned char* const stream = packed + job.room.packed_bytes;
    const std::size_t chunk_bytes = job.room.chunk_bytes;
    std::memset(raw, 0, chunk_bytes);
    const hsize_t row = job.chunk[2];
    for (hsize_t a = 0; a < job.chunk[0] && c0 * job.chunk[0] + a < job.dims[0]; ++a)
        for (hsize_t b = 0; b < job.chunk[1] && c1 * job.chunk[1] + b < job.dims[1]; ++b) {
            const hsize_t i = c0 * job.chunk[0] + a, j = c1 * job.chunk[1] + b, k = c2 * job.chunk[2];
            const hsize_t count = std::min(row, job.dims[2] - k);
            std::memcpy(raw + ((a * job.chunk[1] + b) * row) * job.element,
                        job.data + ((i * job.dims[1] + j) * job.dims[2] + k) * job.element, count * job.element);
        }
    // The shuffle filter: byte b of every element, then byte b + 1.
    const unsigned char* input = raw;
    if (job.element > 1) {
        const std::size_t elements = chunk_bytes / job.element;
        for (std::size_t e = 0; e < elements; ++e)
            for (std::size_t b = 0; b < job.element; ++b) shuffled[b * elements + e] = raw[e * job.element + b];
        input = shuffled;
    }
    stream_memory memory{stream, STREAM_MEMORY, 0};
    z_stream z{};
    z.zalloc = take_memory;
    z.zfree = give_memory;
    z.opaque = &memory;
    job.sizes[index] = 0;
    if (deflateInit(&z, static_cast<int>(DEFLATE_LEVEL)) != Z_OK) return;
    z.next_in = const_cast<unsigned char*>(input);
    z.avail_in = static_cast<uInt>(chunk_bytes);
    z.next_out = packed;
    z.avail_out = static_cast<uInt>(job.room.packed_bytes);
    const int status = deflate(&z, Z_FINISH);
    if (status == Z_STREAM_END) job.sizes[index] = job.room.packed_bytes - z.avail_out;
    deflateEnd(&z);
}

// A chunked, shuffled and deflated dataset of `rank` dimensions; not ok()
// when it could not be made. No times in the file: the same frames give the
// same bytes, in a run made again or resumed too.
handle create_chunked(hid_t in, const char* name, int rank, const hsize_t* dims, const hsize_t* chunk,
                      hid_t file_type) {
    handle space(H5Screate_simple(rank, dims, nullptr), H5Sclose);
    handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space.ok() || !properties.ok() || H5Pset_chunk(properties.get(), rank, chunk) < 0 ||
        H5Pset_shuffle(properties.get()) < 0 || H5Pset_deflate(properties.get(), DEFLATE_LEVEL) < 0 ||
        H5Pset_obj_track_times(properties.get(), false) < 0)
        return handle(-1, H5Pclose);
    return handle(H5Dcreate2(in, name, file_type, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT), H5Dclose);
}

struct chunk_workspace {
    std::vector<unsigned char> bytes;
    std::vector<std::size_t> sizes;
};

// A chunked, shuffled and deflated dataset of three dimensions, its chunks
// packed on the program's threads.
bool write_chunked_dataset(hid_t in, const char* name, const hsize_t* dims, const hsize_t* chunk, hid_t file_type,
                           std::size_t element, const void* data, chunk_workspace& workspace,
                           void (*run_tasks)(int, void (*)(void*, int), void*)) {
    handle dataset = create_chunked(in, name, 3, dims, chunk, file_type);
    if (!dataset.ok()) return false;
    chunk_job job{};
    job.data = static_cast<const unsigned char*>(data);
    job.element = element;
    std::size_t chunks = 1;
    for (int a = 0; a < 3; ++a) {
        job.dims[a] = dims[a];
        job.chunk[a] = chunk[a];
        job.chunks[a] = (dims[a] + chunk[a] - 1) / chunk[a];
        chunks *= job.chunks[a];
    }
    job.room.chunk_bytes = static_cast<std::size_t>(chunk[0] * chunk[1] * chunk[2]) * element;
    job.room.packed_bytes = compressBound(static_cast<uLong>(job.room.chunk_bytes));
    // Chunks a batch at a time, in a workspace kept from batch to batch,
    // dataset to dataset and frame to frame: made once, on this thread, at
    // the largest need, so memory follows the batch, not the grid.
    const std::size_t batch = std::min<std::size_t>(chunks, CHUNK_BATCH);
    if (workspace.bytes.size() < batch * job.room.each()) workspace.bytes.resize(batch * job.room.each());
    if (workspace.sizes.size() < batch) workspace.sizes.resize(batch);
    job.workspace = workspace.bytes.data();
    job.sizes = workspace.sizes.data();
    for (std::size_t first = 0; first < chunks; first += batch) {
        job.first_chunk = first;
        const std::size_t count = std::min(batch, chunks - first);
        if (run_tasks)
            run_tasks(static_cast<int>(count), pack_chunk, &job);
        else
            for (std::size_t n = 0; n < count; ++n) pack_chunk(&job, static_cast<int>(n));
        for (std::size_t n = 0; n < count; ++n) {
            if (job.sizes[n] == 0) return false;
            const std::size_t c = first + n;
            const hsize_t offset[3] = {c / (job.chunks[1] * job.chunks[2]) * chunk[0],
                                       c / job.chunks[2] % job.chunks[1] * chunk[1], c % job.chunks[2] * chunk[2]};
            unsigned char* const packed = job.workspace + n * job.room.each() + 2 * job.room.chunk_bytes;
            if (H5Dwrite_chunk(dataset.get(), H5P_DEFAULT, 0, offset, job.sizes[n], packed) < 0) return false;
        }
    }
    return true;
}

// The position of every point, x = i, y = j, z = k times the spacing, in
// frame-file order: the XDMF description's geometry. Cell data has the
// corners of the voxels instead, one more along each axis, so that voxel
// (i, j, k) spans [i, i + 1] x [j, j + 1] x [k, k + 1] spacings. Written one
// i plane at a time, so that the geometry of a large grid never sits in
// memory whole.
bool write_geometry(hid_t root, const grid_size& points, bool cell_centred, double spacing) {
    handle geometry(H5Gcreate2(root, "geometry", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!geometry.ok()) return false;
    const int corner = cell_centred ? 1 : 0;
    const grid_size grid{points.nx + corner, points.ny + corner, points.nz + corner};
    const hsize_t dims[2] = {grid.points(), 3};
    const hsize_t chunk[2] = {std::min<hsize_t>(grid.points(), CHUNK_POINTS), 3};
    handle dataset = create_chunked(geometry.get(), cell_centred ? "corners" : "xyz", 2, dims, chunk, H5T_IEEE_F32LE);
    handle space(H5Screate_simple(2, dims, nullptr), H5Sclose);
    if (!space.ok()) return false;
    if (!dataset.ok()) return false;
    const std::size_t plane = static_cast<std::size_t>(grid.ny) * static_cast<std::size_t>(grid.nz);
    std::vector<float> xyz(plane * 3);
    const hsize_t rows[2] = {plane, 3};
    handle memory(H5Screate_simple(2, rows, nullptr), H5Sclose);
    if (!memory.ok()) return false;
    for (int i = 0; i < grid.nx; ++i) {
        std::size_t at = 0;
        for (int j = 0; j < grid.ny; ++j)
            for (int k = 0; k < grid.nz; ++k) {
                xyz[at++] = static_cast<float>(i * spacing);
                xyz[at++] = static_cast<float>(j * spacing);
                xyz[at++] = static_cast<float>(k * spacing);
            }
        const hsize_t start[2] = {static_cast<hsize_t>(i) * plane, 0};
        if (H5Sselect_hyperslab(space.get(), H5S_SELECT_SET, start, nullptr, rows, nullptr) < 0 ||
            H5Dwrite(dataset.get(), H5T_NATIVE_FLOAT, memory.get(), space.get(), H5P_DEFAULT, xyz.data()) < 0)
            return false;
    }
    return true;
}

}  // namespace

struct export_hdf5_file {
    hid_t file = -1;
    grid_size grid{};
    bool cell_centred = false;
    double spacing = 1.0;
    void (*run_tasks)(int, void (*)(void*, int), void*) = nullptr;
    chunk_workspace chunks;
    bool geometry_written = false;
    int write_errno = 0;  // the first failed write of the file, noted by its driver
};

namespace {

// The reason of a failure of the library on `out`: the system's, where a
// write of the file failed, else the library's.
std::string reason_for(const export_hdf5_file* out) {
    const std::string library = library_reason();
    return out->write_errno != 0 ? std::strerror(out->write_errno) : library;
}

bool close_file(export_hdf5_file* out, std::string& reason) {
    bool ok = out->file < 0 || H5Fclose(out->file) >= 0;
    if (ok && out->write_errno != 0) {
        H5Eclear2(H5E_DEFAULT);
        ok = false;
    }
    if (!ok) reason = reason_for(out);
    delete out;
    return ok;
}

export_hdf5_file* create_file(int fd, const std::string& name, const export_description& description,
                              std::string& reason) {
    // Failures come back as return values and are worded by the program,
    // not printed.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    auto* out = new export_hdf5_file;
    out->grid = description.grid;
    out->cell_centred = description.cell_centred;
    out->spacing = description.spacing;
    out->run_tasks = description.run_tasks;
    bool ok = false;
    {
        // Closing the file closes anything of it still open.
        handle access(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
        const descriptor_access through{fd, &out->write_errno};
        const hid_t driver = descriptor_driver();
        ok = access.ok() && driver >= 0 && H5Pset_driver(access.get(), driver, &through) >= 0 &&
             H5Pset_fclose_degree(access.get(), H5F_CLOSE_STRONG) >= 0;
        if (ok) out->file = H5Fcreate(name.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, access.get());
        const grid_size& g = out->grid;
        const hid_t root = out->file;
        ok = ok && root >= 0 && int_attribute(root, "NX", g.nx) && int_attribute(root, "NY", g.ny) &&
             int_attribute(root, "NZ", g.nz) && int_attribute(root, "periodic", 1) &&
             real_attribute(root, "spacing", out->spacing) &&
             string_list_attribute(root, "source_files", description.source_files) &&
             string_attribute(root, "program_version", description.program_version) &&
             string_attribute(root, "options", description.options) &&
             (!out->cell_centred || string_attribute(root, "centering", "cell"));
        if (ok) {
            handle frames(H5Gcreate2(root, "frames", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
            ok = frames.ok();
        }
    }
    if (ok && out->write_errno == 0) return out;
    reason = reason_for(out);
    std::string ignored;
    close_file(out, ignored);
    H5Eclear2(H5E_DEFAULT);
    return nullptr;
}

bool write_frame(export_hdf5_file* out, const std::string& group_name, std::uint64_t frame_number, double time,
                 const double* sum_sq, const std::int32_t* grain_id, const std::uint8_t* entries,
                 std::string& reason) {
    const grid_size& grid = out->grid;
    bool ok = true;
    if (!out->geometry_written) {
        ok = write_geometry(out->file, grid, out->cell_centred, out->spacing);
        out->geometry_written = ok;
    }
    if (ok) {
        handle group(H5Gcreate2(out->file, group_name.c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        const std::uint64_t number = frame_number;
        const hsize_t dims[3] = {static_cast<hsize_t>(grid.nx), static_cast<hsize_t>(grid.ny),
                                 static_cast<hsize_t>(grid.nz)};
        hsize_t chunk[3];
        chunk_of(grid, chunk);
        ok = group.ok() && real_attribute(group.get(), "time", time) &&
             scalar_attribute(group.get(), "frame", H5T_STD_U64LE, H5T_NATIVE_UINT64, &number) &&
             write_chunked_dataset(group.get(), "sum_sq", dims, chunk, H5T_IEEE_F64LE, sizeof(double), sum_sq,
                                   out->chunks, out->run_tasks) &&
             write_chunked_dataset(group.get(), "grain_id", dims, chunk, H5T_STD_I32LE, sizeof(std::int32_t),
                                   grain_id, out->chunks, out->run_tasks) &&
             write_chunked_dataset(group.get(), "entries", dims, chunk, H5T_STD_U8LE, sizeof(std::uint8_t), entries,
                                   out->chunks, out->run_tasks);
    }
    ok = ok && out->write_errno == 0;
    if (!ok) reason = reason_for(out);
    return ok;
}

const export_module table = {create_file, write_frame, close_file};

}  // namespace

extern "C" __attribute__((visibility("default"))) const export_module* gv_export_module() { return &table; }
