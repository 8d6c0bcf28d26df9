#include "output/field_export.h"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "core/messages.h"

namespace {

// Chunks of about this many points: a few planes of a 64^3 grid, small
// enough for the default chunk cache.
constexpr std::size_t CHUNK_POINTS = 1 << 16;
// Deflate level: the fast end, since a run may export every frame; the
// byte shuffle before it does most of the work on the doubles.
constexpr unsigned DEFLATE_LEVEL = 1;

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

// A chunked, shuffled and deflated dataset of `rank` dimensions.
bool write_dataset(hid_t in, const char* name, int rank, const hsize_t* dims, const hsize_t* chunk, hid_t file_type,
                   hid_t memory_type, const void* data) {
    handle space(H5Screate_simple(rank, dims, nullptr), H5Sclose);
    handle properties(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
    if (!space.ok() || !properties.ok()) return false;
    // No times in the file: the same frames give the same bytes, in a run
    // made again or resumed too.
    if (H5Pset_chunk(properties.get(), rank, chunk) < 0 || H5Pset_shuffle(properties.get()) < 0 ||
        H5Pset_deflate(properties.get(), DEFLATE_LEVEL) < 0 || H5Pset_obj_track_times(properties.get(), false) < 0)
        return false;
    handle dataset(H5Dcreate2(in, name, file_type, space.get(), H5P_DEFAULT, properties.get(), H5P_DEFAULT), H5Dclose);
    return dataset.ok() && H5Dwrite(dataset.get(), memory_type, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) >= 0;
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

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string xml_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string shortest(double v) {
    char text[32];
    return std::string(text, std::to_chars(text, text + sizeof text, v).ptr);
}

// A new empty file next to `path`, made exclusively; its name in `temp`.
// It gets the permissions a new file of the process would get.
bool make_temp(const std::string& path, std::string& temp, std::string& error) {
    std::string pattern = path + ".tmp.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        error = cannot_errno("write", path, errno);
        return false;
    }
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    close(fd);
    temp = name.data();
    return true;
}

bool sync_file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

}  // namespace

field_export::field_export() = default;

field_export::~field_export() { abandon(); }

std::string field_export::xdmf_path_for(const std::string& path) {
    const std::string base = base_name(path);
    const std::size_t dot = base.rfind('.');
    if (dot != std::string::npos && dot > 0 && base.substr(dot) == ".h5")
        return path.substr(0, path.size() - 3) + ".xmf";
    return path + ".xmf";
}

bool field_export::fail(std::string& error) {
    error = cannot("write", path_, library_reason());
    abandon();
    return false;
}

void field_export::abandon() {
    if (file_ >= 0) {
        H5Fclose(static_cast<hid_t>(file_));
        file_ = -1;
    }
    if (!temp_path_.empty()) std::remove(temp_path_.c_str());
    if (!xdmf_temp_path_.empty()) std::remove(xdmf_temp_path_.c_str());
    temp_path_.clear();
    xdmf_temp_path_.clear();
    frames_.clear();
}

bool field_export::open(const std::string& path, const export_description& description, std::string& error) {
    abandon();
    path_ = path;
    grid_ = description.grid;
    cell_centred_ = description.cell_centred;
    spacing_ = description.spacing;
    // Failures come back as return values and are worded here, not printed.
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (!make_temp(path, temp_path_, error)) return false;

    file_ = H5Fcreate(temp_path_.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    if (file_ < 0) return fail(error);
    const hid_t root = static_cast<hid_t>(file_);
    if (!int_attribute(root, "NX", grid_.nx) || !int_attribute(root, "NY", grid_.ny) ||
        !int_attribute(root, "NZ", grid_.nz) || !int_attribute(root, "periodic", 1) ||
        !real_attribute(root, "spacing", spacing_) ||
        !string_list_attribute(root, "source_files", description.source_files) ||
        !string_attribute(root, "program_version", description.program_version) ||
        !string_attribute(root, "options", description.options) ||
        (cell_centred_ && !string_attribute(root, "centering", "cell")))
        return fail(error);

    // The position of every point, x = i, y = j, z = k times the spacing,
    // in frame-file order: the XDMF description's geometry. Cell data has
    // the corners of the voxels instead, one more along each axis, so that
    // voxel (i, j, k) spans [i, i + 1] x [j, j + 1] x [k, k + 1] spacings.
    {
        handle geometry(H5Gcreate2(root, "geometry", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
        if (!geometry.ok()) return fail(error);
        const int corner = cell_centred_ ? 1 : 0;
        const grid_size lattice{grid_.nx + corner, grid_.ny + corner, grid_.nz + corner};
        std::vector<float> xyz(lattice.points() * 3);
        std::size_t at = 0;
        for (int i = 0; i < lattice.nx; ++i)
            for (int j = 0; j < lattice.ny; ++j)
                for (int k = 0; k < lattice.nz; ++k) {
                    xyz[at++] = static_cast<float>(i * spacing_);
                    xyz[at++] = static_cast<float>(j * spacing_);
                    xyz[at++] = static_cast<float>(k * spacing_);
                }
        const hsize_t dims[2] = {lattice.points(), 3};
        const hsize_t chunk[2] = {std::min<hsize_t>(lattice.points(), CHUNK_POINTS), 3};
        if (!write_dataset(geometry.get(), cell_centred_ ? "corners" : "xyz", 2, dims, chunk, H5T_IEEE_F32LE,
                           H5T_NATIVE_FLOAT, xyz.data()))
            return fail(error);
    }
    handle frames(H5Gcreate2(root, "frames", H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!frames.ok()) return fail(error);
    return true;
}

bool field_export::write_frame(std::uint64_t frame_number, double time, const double* sum_sq,
                               const std::int32_t* grain_id, const std::uint8_t* entries, std::string& error) {
    if (file_ < 0) return true;
    char name[40];
    std::snprintf(name, sizeof name, "/frames/%06llu", static_cast<unsigned long long>(frame_number));
    handle group(H5Gcreate2(static_cast<hid_t>(file_), name, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group.ok()) return fail(error);
    const std::uint64_t number = frame_number;
    if (!real_attribute(group.get(), "time", time) ||
        !scalar_attribute(group.get(), "frame", H5T_STD_U64LE, H5T_NATIVE_UINT64, &number))
        return fail(error);
    const hsize_t dims[3] = {static_cast<hsize_t>(grid_.nx), static_cast<hsize_t>(grid_.ny),
                             static_cast<hsize_t>(grid_.nz)};
    hsize_t chunk[3];
    chunk_of(grid_, chunk);
    if (!write_dataset(group.get(), "sum_sq", 3, dims, chunk, H5T_IEEE_F64LE, H5T_NATIVE_DOUBLE, sum_sq) ||
        !write_dataset(group.get(), "grain_id", 3, dims, chunk, H5T_STD_I32LE, H5T_NATIVE_INT32, grain_id) ||
        !write_dataset(group.get(), "entries", 3, dims, chunk, H5T_STD_U8LE, H5T_NATIVE_UINT8, entries))
        return fail(error);
    frames_.push_back(frame_entry{name, time});
    return true;
}

bool field_export::write_xdmf(std::string& error) {
    const std::string xdmf_path = xdmf_path_for(path_);
    if (!make_temp(xdmf_path, xdmf_temp_path_, error)) return false;

    // XDMF lists structured dimensions slowest first: NX NY NZ for data
    // whose k runs fastest. The geometry places each point at x = i, y = j,
    // z = k, so the axes read naturally whatever the storage order.
    char dims[80];
    std::snprintf(dims, sizeof dims, "%d %d %d", grid_.nx, grid_.ny, grid_.nz);
    // Cell data: the topology counts the corners, the fields the voxels.
    const int corner = cell_centred_ ? 1 : 0;
    char lattice_dims[80];
    std::snprintf(lattice_dims, sizeof lattice_dims, "%d %d %d", grid_.nx + corner, grid_.ny + corner,
                  grid_.nz + corner);
    const std::string lattice_points = std::to_string(static_cast<std::size_t>(grid_.nx + corner) *
                                                      static_cast<std::size_t>(grid_.ny + corner) *
                                                      static_cast<std::size_t>(grid_.nz + corner));
    const char* geometry_path = cell_centred_ ? ":/geometry/corners" : ":/geometry/xyz";
    const char* centre = cell_centred_ ? "Cell" : "Node";
    const std::string h5 = xml_escaped(base_name(path_));
    std::string text =
        "<?xml version=\"1.0\" ?>\n"
        "<!DOCTYPE Xdmf SYSTEM \"Xdmf.dtd\" []>\n"
        "<Xdmf Version=\"3.0\">\n"
        "  <Domain>\n"
        "    <Grid Name=\"frames\" GridType=\"Collection\" CollectionType=\"Temporal\">\n";
    for (const frame_entry& f : frames_) {
        text += "      <Grid Name=\"" + f.group.substr(f.group.rfind('/') + 1) + "\" GridType=\"Uniform\">\n";
        text += "        <Time Value=\"" + shortest(f.time) + "\"/>\n";
        text += std::string("        <Topology TopologyType=\"3DSMesh\" Dimensions=\"") + lattice_dims + "\"/>\n";
        text += "        <Geometry GeometryType=\"XYZ\">\n";
        text += "          <DataItem Dimensions=\"" + lattice_points +
                " 3\" NumberType=\"Float\" Precision=\"4\" Format=\"HDF\">" + h5 + geometry_path + "</DataItem>\n";
        text += "        </Geometry>\n";
        const struct {
            const char* name;
            const char* type;
            const char* precision;
        } fields[] = {{"sum_sq", "Float", "8"}, {"grain_id", "Int", "4"}, {"entries", "UChar", "1"}};
        for (const auto& field : fields) {
            text += std::string("        <Attribute Name=\"") + field.name +
                    "\" AttributeType=\"Scalar\" Center=\"" + centre + "\">\n";
            text += std::string("          <DataItem Dimensions=\"") + dims + "\" NumberType=\"" + field.type +
                    "\" Precision=\"" + field.precision + "\" Format=\"HDF\">" + h5 + ":" + f.group + "/" + field.name +
                    "</DataItem>\n";
            text += "        </Attribute>\n";
        }
        text += "      </Grid>\n";
    }
    text +=
        "    </Grid>\n"
        "  </Domain>\n"
        "</Xdmf>\n";

    std::FILE* out = std::fopen(xdmf_temp_path_.c_str(), "wb");
    if (out == nullptr) {
        error = cannot_errno("write", xdmf_path, errno);
        return false;
    }
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    const bool flushed = std::fflush(out) == 0 && fsync(fileno(out)) == 0;
    const int saved = errno;
    const bool closed = std::fclose(out) == 0;
    if (!written || !flushed || !closed) {
        error = cannot_errno("write", xdmf_path, saved != 0 ? saved : EIO);
        return false;
    }
    return true;
}

bool field_export::finish(std::string& error) {
    if (file_ < 0) return true;
    const herr_t closed = H5Fclose(static_cast<hid_t>(file_));
    file_ = -1;
    if (closed < 0) return fail(error);
    if (!sync_file(temp_path_)) {
        error = cannot_errno("write", path_, errno);
        abandon();
        return false;
    }
    if (!write_xdmf(error)) {
        abandon();
        return false;
    }
    const std::string xdmf_path = xdmf_path_for(path_);
    if (std::rename(temp_path_.c_str(), path_.c_str()) != 0) {
        error = cannot_errno("write", path_, errno);
        abandon();
        return false;
    }
    temp_path_.clear();
    if (std::rename(xdmf_temp_path_.c_str(), xdmf_path.c_str()) != 0) {
        error = cannot_errno("write", xdmf_path, errno);
        abandon();
        return false;
    }
    xdmf_temp_path_.clear();
    frames_.clear();
    return true;
}
