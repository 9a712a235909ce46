// The autoencoder packager: `assemble_config_and_package_all` turns a
// trained checkpoint, its Dictionaries file and the feature file's shape and
// input description into an embedder package directory with a `config.json`.
// Run as the main program, the module body parses the packager's command
// line and packages once.
#include <pyext.h>

#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace py = pybind11;
using pyext::Arguments;
using pyext::arg;
using pyext::builtin;
using pyext::percent;
using pyext::truthy;

namespace {

void print_line(const Arguments& a, py::handle text) { a.global("print")(text); }

[[noreturn]] void refuse_occupied(py::handle package_dir) {
    pyext::raise(PyExc_RuntimeError,
                 percent("ERROR: Package directory \"%s\" already exists and is not empty. (Use \"-f\" to force)",
                         py::make_tuple(package_dir)));
}

// The checkpoint's own files, in the folder's listing order: its index (the
// checkpoint is complete only with it), its graph and its data shards. The
// prefix's wildcard characters are taken literally; other files that share
// its stem (run/ckpt-399.index beside run/ckpt-39, the feature file beside
// the prefix "features") are not the checkpoint's.
py::list checkpoint_files(const Arguments& a, py::handle modelfn) {
    py::object glob = a.global("glob"), path = a.global("os").attr("path");
    py::str base = path.attr("basename")(modelfn);
    py::list files;
    bool indexed = false;
    // A prefix ending in a separator names a folder, not a checkpoint.
    py::list matches = base.equal(py::str(""))
                           ? py::list()
                           : pyext::new_list(glob.attr("glob")(glob.attr("escape")(modelfn) + py::str(".*")));
    for (py::handle match : matches) {
        py::str name = path.attr("basename")(match);
        bool index = name.equal(base + py::str(".index"));
        if (index || name.equal(base + py::str(".meta")) || truthy(name.attr("startswith")(base + py::str(".data-")))) {
            // Copied only once the package's folders are made: what cannot be
            // copied (a link that leads nowhere, a folder, no permission) is
            // refused before.
            pyext::refuse_unreadable_file(match, "a checkpoint file (-modelfn)");
            files.append(match);
        }
        indexed = indexed || index;
    }
    if (!indexed)
        pyext::raise(PyExc_RuntimeError,
                     percent("ERROR: Checkpoint prefix \"%s\" matches no checkpoint file (expected its index file "
                             "\"%s.index\"). Nothing was packaged.",
                             py::make_tuple(modelfn, modelfn)));
    return files;
}

// The layers and cell size a checkpoint's variables show: each LSTM cell
// has a kernel [inputs + cell size, 4 x cell size], the encoder and the
// decoder one cell per layer, a layer of a stack in its scope "cell_<i>".
// Known only for a checkpoint the model layer reads (the trainer's own
// format) whose cells agree on one size; any other is copied unchecked.
struct ModelShape {
    size_t layers;
    long long cell_size;
};

std::optional<ModelShape> recorded_model_shape(py::handle modelfn) {
    py::object variables;
    try {
        variables = py::module_::import("corvane.nn").attr("list_variables")(modelfn);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_ImportError) || error.matches(PyExc_ValueError) || error.matches(PyExc_OSError))
            return std::nullopt;
        throw;
    }
    static const std::regex lstm_kernel("(.*/)?[a-z_]*lstm_cell/kernel"), layer("(^|/)(cell_[0-9]+)/");
    std::set<std::string> layers;
    std::set<long long> cell_sizes;
    for (py::handle variable : variables) {
        std::string name = py::str(variable[py::int_(0)]);
        py::tuple shape = variable[py::int_(1)].cast<py::tuple>();
        if (shape.size() != 2 || !std::regex_match(name, lstm_kernel)) continue;
        std::smatch match;
        layers.insert(std::regex_search(name, match, layer) ? match[2].str() : std::string());
        cell_sizes.insert(shape[1].cast<long long>() / 4);
    }
    if (cell_sizes.size() != 1) return std::nullopt;
    return ModelShape{layers.size(), *cell_sizes.begin()};
}

// config.json would record a model other than the one packaged.
void refuse_other_model_shape(py::handle modelfn, py::handle num_layers, py::handle cell_size) {
    std::optional<ModelShape> recorded = recorded_model_shape(modelfn);
    if (!recorded) return;
    auto refuse = [&](const char* option, py::handle given, py::object found, const char* what) {
        if (given.equal(found)) return;
        pyext::raise_with(PyExc_ValueError,
                          py::make_tuple(py::str("ERROR: {} {} differs from the {} {} of the checkpoint (-modelfn) "
                                                 "\"{}\". Nothing was packaged.")
                                             .format(option, given, found, what, modelfn)));
    };
    refuse("-num_layers", num_layers, py::int_(recorded->layers), "layer(s)");
    refuse("-cell_size", cell_size, py::int_(recorded->cell_size), "cell size");
}

struct FeatureInfo {
    py::object seq_len, fea_dim, description;
    py::object time_resolution;  // as the extraction recorded it; None when it did not
};

// The Dictionaries file is written outside the system and packaged as it
// stands, whatever its form: it need only open and read.
py::bytes read_dictionaries_file(py::handle dicts_fn) {
    pyext::refuse_special_file(dicts_fn, "the Dictionaries file (-dicts_fn)");
    return pyext::read_file(dicts_fn, "the Dictionaries file (-dicts_fn)");
}

// Takes the feature file's shape and description and, when the feature
// extraction module offers its pair check, refuses a Dictionaries file that
// another extraction wrote. A module without that check (any other
// extraction) has its files packaged unchecked.
FeatureInfo read_feature_file(const Arguments& a, py::handle feafn, py::handle dicts_fn,
                              py::handle dicts_content) {
    FeatureInfo info;
    py::object shape;
    py::object extraction = py::module_::import("feature_extraction");
    py::object check_pair = pyext::attribute_or_null(extraction, "check_pair");
    py::object recorded_time_resolution = pyext::attribute_or_null(extraction, "recorded_time_resolution");
    info.time_resolution = py::none();
    py::object opened = pyext::open_hdf5_for_reading(a.global("h5"), feafn, "the feature file (-feafn)");
    pyext::with_context(opened, [&](py::handle file) {
        py::object data_key = a.global("TRAINSET_X_KEY");
        PYEXT_ASSERT(pyext::contains(file, data_key));
        // Only the shape: the training tensor itself is never read.
        shape = file[data_key].attr("shape");
        info.description = a.global("json").attr("loads")(file[a.global("TRAINSET_DESCR_KEY")][py::tuple()]);
        if (check_pair) check_pair(file, feafn, dicts_content, dicts_fn);
        if (recorded_time_resolution) info.time_resolution = recorded_time_resolution(file);
    });
    info.fea_dim = py::int_(py::len(info.description));
    info.seq_len = shape[py::int_(1)];
    return info;
}

// The search lays its windows out in steps of the package's resolution: a
// model trained on other steps gives other results without a word. A
// feature file that records no resolution (an older one, another tool's)
// is not checked.
void refuse_other_time_resolution(const FeatureInfo& features, py::handle time_resolution, py::handle feafn) {
    if (features.time_resolution.is_none() || features.time_resolution.equal(time_resolution)) return;
    pyext::raise_with(PyExc_ValueError,
                      py::make_tuple(py::str("ERROR: -time_resolution {} differs from the {:g} seconds per step the "
                                             "feature file (-feafn) \"{}\" was extracted with. Nothing was packaged.")
                                         .format(time_resolution, features.time_resolution, feafn)));
}

bool is_empty_path(py::handle os, py::handle path) {
    bool path_like =
        py::isinstance<py::str>(path) || py::isinstance<py::bytes>(path) || py::hasattr(path, "__fspath__");
    return path_like && py::len(os.attr("fspath")(path)) == 0;
}

bool lies_within(py::handle path_module, py::handle path, py::handle folder) {
    return py::str(path_module.attr("commonpath")(py::make_tuple(folder, path))).equal(folder);
}

bool holds_working_directory(const Arguments& a, py::handle folder) {
    py::object os = a.global("os");
    return lies_within(os.attr("path"), os.attr("path").attr("realpath")(os.attr("getcwd")()), folder);
}

// The user's home folders: the one HOME names and the one the password
// database gives (they may differ, as under sudo), resolved.
py::list home_folders(const Arguments& a) {
    py::object os = a.global("os"), path = os.attr("path");
    py::list homes;
    py::object home = os.attr("environ").attr("get")("HOME");
    if (!home.is_none() && truthy(home)) homes.append(path.attr("realpath")(home));
    try {
        py::object user = py::module_::import("pwd").attr("getpwuid")(os.attr("getuid")());
        homes.append(path.attr("realpath")(user.attr("pw_dir")));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_KeyError)) throw;  // a user the database does not list
    }
    return homes;
}

// A forced removal never takes the packager's own inputs, the current
// directory, the user's home folder or a folder that holds either (the root
// included) with it. An input named through a link is held both where the
// link lies and where its data lie: removing either folder loses it.
void refuse_unsafe_removal(const Arguments& a, py::handle package_dir, py::handle target,
                           const std::vector<pyext::InputFile>& inputs) {
    py::object path = a.global("os").attr("path");
    auto refuse = [&](const std::string& reason) {
        pyext::raise(PyExc_RuntimeError,
                     percent("ERROR: Refusing to remove package directory \"%s\" (-f): %s Nothing was removed.",
                             py::make_tuple(package_dir, py::str(reason))));
    };
    if (holds_working_directory(a, target)) refuse("it is the current directory, one of its ancestors or the root.");
    for (py::handle home : home_folders(a))
        if (lies_within(path, home, target)) refuse("it is the home folder or one of its ancestors.");
    if (const pyext::InputFile* input = pyext::input_held_by(target, inputs))
        refuse(std::string(py::str("it holds the input file \"{}\" ({}).").format(input->path, input->what)));
}

// A name beside `place` that marks its folder as an unfinished (or, once
// swapped out, a discarded) package of this command, never one to load: a
// temporary of the helper layer's writer, so the next run removes it once
// this process is gone.
py::object temporary_beside(const Arguments& a, py::handle place) {
    return a.global("os").attr("fsdecode")(py::bytes(pyext::temporary_path(pyext::native_path(place))));
}

// Writes `content`, read from `source`, into the folder being built, under
// the source's name, with the source's permissions and times (as a copy
// keeps them).
void copy_into(const Arguments& a, py::handle staging, py::handle source, py::handle content) {
    py::object path = a.global("os").attr("path"), shutil = a.global("shutil");
    py::object target = path.attr("join")(staging, path.attr("basename")(source));
    pyext::with_context(builtin("open")(target, "xb"), [&](py::handle file) {
        shutil.attr("copyfileobj")(py::module_::import("io").attr("BytesIO")(content), file);
    });
    shutil.attr("copystat")(source, target);
}

// Puts the finished folder `staging` at `place` in one step, so `place`
// holds the old package whole or the new one whole, and two runs never mix.
// Returns where the tree that was at `place` went (None when none was).
py::object put_in_place(const Arguments& a, py::handle staging, py::handle place, bool force, py::handle package_dir) {
    py::object os = a.global("os");
    auto is_errno = [](const py::error_already_set& e, std::initializer_list<int> codes) {
        if (!e.matches(PyExc_OSError)) return false;
        py::object code = e.value().attr("errno");
        for (int c : codes)
            if (!code.is_none() && code.cast<int>() == c) return true;
        return false;
    };
    if (!force) {
        // Only an empty folder makes way, and only for the first run to get there.
        try {
            os.attr("rmdir")(place);
        } catch (py::error_already_set& e) {
            if (is_errno(e, {EEXIST, ENOTEMPTY})) refuse_occupied(package_dir);
            if (!is_errno(e, {ENOENT})) throw;
        }
        try {
            if (!pyext::rename_path(staging, place, pyext::RenameMode::no_replace)) os.attr("rename")(staging, place);
        } catch (py::error_already_set& e) {
            if (is_errno(e, {EEXIST, ENOTEMPTY})) refuse_occupied(package_dir);
            throw;
        }
        return py::none();
    }
    for (;;) {
        try {
            if (pyext::rename_path(staging, place, pyext::RenameMode::exchange))
                return py::reinterpret_borrow<py::object>(staging);
            // No exchange on this file system: the old tree steps aside, and
            // `place` is absent for the instant between two plain renames.
            py::object aside = temporary_beside(a, place);
            os.attr("rename")(place, aside);
            os.attr("rename")(staging, place);
            return aside;
        } catch (py::error_already_set& e) {
            if (!is_errno(e, {ENOENT})) throw;
        }
        // Nothing at `place`: what a concurrent run puts there meanwhile is
        // replaced only by the exchange above, never by a plain rename.
        try {
            if (!pyext::rename_path(staging, place, pyext::RenameMode::no_replace)) os.attr("rename")(staging, place);
            return py::none();
        } catch (py::error_already_set& e) {
            if (!is_errno(e, {EEXIST, ENOTEMPTY})) throw;
        }
    }
}

// The new package is in place by now: a failure here only leaves the old
// one behind, and the user has to know which of the two folders is which.
void remove_old_package(py::handle shutil, py::handle old_tree, py::handle package_dir) {
    try {
        shutil.attr("rmtree")(old_tree);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OSError)) throw;
        pyext::raise_os_error_again(
            error, py::str("ERROR: The new package is in place at \"{}\", but the old package it replaced could not "
                           "be removed: what is left of it is at \"{}\" (delete it by hand). {}")
                       .format(package_dir, old_tree, py::str(error.value())));
    }
}

py::object assemble_config_and_package_all(Arguments& a) {
    py::object package_dir = a.get(0), feafn = a.get(1), modelfn = a.get(2), num_layers = a.get(3);
    py::object cell_size = a.get(4), l2_weight = a.get(5), encoder_version = a.get(6), time_resolution = a.get(7);
    py::object dicts_fn = a.get(8), timefield = a.get(9);
    bool force = truthy(a.get(10));
    py::object os = a.global("os"), path = os.attr("path"), shutil = a.global("shutil");

    // The empty path names no folder, and mkdir cannot make it (resolved, it
    // would name the current folder and the package would replace its contents).
    if (is_empty_path(os, package_dir))
        pyext::raise_with(PyExc_FileNotFoundError, py::make_tuple(ENOENT, os.attr("strerror")(ENOENT), package_dir));
    // As typed first (a FIFO, a file, a link that leads nowhere), then as resolved below.
    pyext::refuse_non_folder(package_dir, "-packdir");
    // The entry the package takes the place of, resolved once: every check
    // below looks at the very folder the swap acts on. Links on the way (the
    // package path itself included) are followed, so they keep leading to the
    // package; ".." steps back from what precedes it, a missing folder
    // included (nothere/.. is the current folder); a trailing separator is
    // dropped (features.h5/ is the feature file, not a new folder).
    py::object place = path.attr("realpath")(package_dir);
    bool exists = truthy(path.attr("exists")(place));
    if (exists && !truthy(path.attr("isdir")(place)))
        pyext::raise_with(PyExc_NotADirectoryError,
                          py::make_tuple(ENOTDIR, os.attr("strerror")(ENOTDIR), package_dir));
    bool occupied = exists && py::len(os.attr("listdir")(place)) > 0;
    if (occupied && !force) refuse_occupied(package_dir);
    // A link that leads nowhere is no folder to fill, as mkdir would say.
    if (!exists && truthy(path.attr("lexists")(os.attr("fspath")(package_dir).attr("rstrip")(os.attr("sep")))))
        pyext::raise_with(PyExc_FileExistsError, py::make_tuple(EEXIST, os.attr("strerror")(EEXIST), package_dir));

    // Every input is read and checked before anything is made or removed,
    // so a run that cannot finish leaves the old package as it was.
    py::list model_files = checkpoint_files(a, modelfn);
    py::bytes dicts_content = read_dictionaries_file(dicts_fn);
    FeatureInfo features = read_feature_file(a, feafn, dicts_fn, dicts_content);
    refuse_other_time_resolution(features, time_resolution, feafn);
    refuse_other_model_shape(modelfn, num_layers, cell_size);

    if (occupied) {
        std::vector<pyext::InputFile> inputs;
        for (py::handle model_file : model_files)
            inputs.push_back({py::reinterpret_borrow<py::object>(model_file), "a checkpoint file, -modelfn"});
        inputs.push_back({dicts_fn, "the Dictionaries file, -dicts_fn"});
        inputs.push_back({feafn, "the feature file, -feafn"});
        refuse_unsafe_removal(a, package_dir, place, inputs);
        print_line(a, percent("WARN: Package directory \"%s\" already exists and is not empty. REMOVING! (-f)",
                              py::make_tuple(package_dir)));
    } else if (exists && holds_working_directory(a, place)) {
        pyext::raise(PyExc_RuntimeError,
                     percent("ERROR: Package directory \"%s\" is the current directory or one of its ancestors, which "
                             "the new package folder cannot take the place of. Nothing was packaged.",
                             py::make_tuple(package_dir)));
    }

    // The package is built in a fresh folder beside its place and put there
    // whole at the end. It gets the permissions a plain mkdir gives, or those
    // of the empty folder it takes the place of.
    a.global("print")("INFO: Creating target directory: ", package_dir);
    // Only now, every refusal behind, are the missing parents made, along
    // the path as typed, as mkdir -p would (which leaves `place` as it was
    // resolved: a folder made on the way is no link). A run that fails
    // removes them again, as it removes its staging folder.
    pyext::MadeFolders made;
    py::object parents = path.attr("dirname")(os.attr("fspath")(package_dir).attr("rstrip")(os.attr("sep")));
    // Locked while this run builds it; a killed run's is removed by the next.
    std::unique_ptr<pyext::Temporary> staging_folder;
    try {
        // As makedirs(exist_ok=True): a path that ends in ".." names a folder
        // that exists once the levels before it are made.
        if (truthy(parents) && !truthy(path.attr("isdir")(parents))) {
            try {
                made.make(parents);
            } catch (py::error_already_set& error) {
                if (!error.matches(PyExc_FileExistsError) || !truthy(path.attr("isdir")(parents))) throw;
            }
        }
        try {
            staging_folder =
                std::make_unique<pyext::Temporary>(pyext::native_path(place), pyext::TemporaryKind::folder);
        } catch (const pyext::FileAccessError& error) {
            pyext::raise_write_error(error, package_dir, "-packdir");
        }
    } catch (...) {
        made.remove_empty();
        throw;
    }
    py::object staging = os.attr("fsdecode")(py::bytes(staging_folder->path()));
    py::object old_tree = py::none();
    try {
        if (exists && !occupied)
            os.attr("chmod")(staging, py::object(os.attr("stat")(place).attr("st_mode")) & py::int_(07777));
        py::object publish_package_dir =
            py::str(".") + os.attr("sep") + path.attr("basename")(path.attr("normpath")(package_dir));
        py::object origin_info = py::str("");

        a.global("print")("INFO: Reading feature file: ", feafn);
        print_line(a, percent("INFO: Determined seq_len=%d, fea_dim=%d, and descr=%s",
                              py::make_tuple(features.seq_len, features.fea_dim, py::str(features.description))));

        py::object model_base = path.attr("basename")(modelfn);
        print_line(a, py::str("INFO: Copying model files..."));
        // Read as one unit: a trainer saving this prefix meanwhile publishes
        // its files under the folder's lock, which this read shares.
        std::vector<py::bytes> model_contents;
        {
            pyext::FolderLock unit(pyext::folder_of(pyext::native_path(modelfn)), false);
            for (py::handle model_file : model_files)
                model_contents.push_back(pyext::read_file(model_file, "a checkpoint file (-modelfn)"));
        }
        for (size_t i = 0; i < model_contents.size(); ++i) {
            py::handle model_file = model_files[i];
            print_line(a, py::str("INFO:\t\t") + model_file + py::str(" --> ") + package_dir);
            copy_into(a, staging, model_file, model_contents[i]);
        }
        py::object modelfn_entry = path.attr("join")(publish_package_dir, model_base);
        origin_info = origin_info + py::str("Original model location: ") + modelfn + py::str("; ");

        py::object dicts_base = path.attr("basename")(dicts_fn);
        print_line(a, py::str("INFO: Copying dict file..."));
        print_line(a, py::str("INFO:\t\t") + dicts_base + py::str(" --> ") + package_dir);
        copy_into(a, staging, dicts_fn, dicts_content);  // the bytes checked above, as they stand
        py::object dicts_entry = path.attr("join")(publish_package_dir, dicts_base);
        origin_info = origin_info + py::str("Original dictsfn location: ") + dicts_fn + py::str("; ");
        origin_info = origin_info + py::str("Original feature file location: ") + feafn + py::str("; ");

        py::dict config;
        config["modelfn"] = modelfn_entry;
        config["num_layers"] = num_layers;
        config["cell_size"] = cell_size;
        config["seq_length"] = features.seq_len;
        config["l2_weight"] = l2_weight;
        config["fea_dim"] = features.fea_dim;
        config["encoder_version"] = encoder_version;
        config["timefield"] = timefield;
        config["fea_descr"] = features.description;
        config["time_resolution"] = time_resolution;
        config["dicts_fn"] = dicts_entry;
        config["origin_info"] = origin_info;
        pyext::write_text_atomically(path.attr("join")(staging, "config.json"), [&](py::handle file) {
            a.global("json").attr("dump")(config, file, py::arg("indent") = 4);
        }, "-packdir");
        // The old package is removed only once the new one is on disk whole.
        pyext::sync_folder_contents(staging);
        old_tree = put_in_place(a, staging, place, force, package_dir);
        staging_folder->release();
    } catch (...) {
        shutil.attr("rmtree")(staging, py::arg("ignore_errors") = true);
        made.remove_empty();
        throw;
    }
    pyext::sync_folder(path.attr("dirname")(place));
    if (!old_tree.is_none()) remove_old_package(shutil, old_tree, package_dir);
    return py::none();
}

struct OptionSpec {
    const char* short_flag;
    const char* long_flag;
    const char* dest;
    const char* metavar;  // nullptr: a flag without a value
    const char* help;
};

const OptionSpec kOptions[] = {
    {"-packdir", "--packdir", "package_dir", "<dir>",
     "Directory to package all files (will be created, must not be occupied). "},
    {"-feafn", "--feafn", "feafn", "<fn>", "H5 feature file used to train the model (will not be packaged, used for info)"},
    {"-modelfn", "--modelfn", "modelfn", "<fn>",
     "TF Model to use. This is a checkpoint base name excluding the extension.(Ex.: \"path/checkpoints-3999\" which "
     "matches three files (.index, .meta, .data)"},
    {"-num_layers", "--num_layers", "num_layers", "<int>", "Number of LSTM layers in the model."},
    {"-cell_size", "--cell_size", "cell_size", "<int>", "LSTM cell size of the trained model."},
    {"-l2_weight", "--l2_weight", "l2_weight", "<float>", "L2 penalty used to train the model."},
    {"-encoder_version", "--encoder_version", "encoder_version", "<str>",
     "Version of the feature encoder. Value of the -v option used with the trainer."},
    {"-time_resolution", "--time_resolution", "time_resolution", "<int>",
     "Duration of one time step in seconds (as used in training)."},
    {"-dicts_fn", "--dicts_fn", "dicts_fn", "<fn>",
     "Dicts file created by the trainer (usually named <hdf5feafile>.dicts.json)"},
    {"-timefield", "--timefield", "timefield", "<str>",
     "Field/key name used to retrieve timestamp from alert file (Ex. 'updateTime')"},
    {"-f", "--force", "force", nullptr, "Forces overwriting existing directories."},
};

void run_packager(py::module_ m) {
    py::object parser = m.attr("argparse").attr("ArgumentParser")(py::arg("description") = "Autoencoder Model Packager ");
    m.attr("parser") = parser;
    for (const OptionSpec& o : kOptions) {
        py::dict settings;
        settings["dest"] = o.dest;
        if (o.metavar == nullptr) {
            settings["action"] = "store_true";
            settings["default"] = false;
        } else {
            settings["required"] = true;
            settings["metavar"] = o.metavar;
        }
        settings["help"] = o.help;
        parser.attr("add_argument")(o.short_flag, o.long_flag, **settings);
    }
    py::object args = parser.attr("parse_args")();
    m.attr("args") = args;
    // No model has no layers or cells, and config.json holds no NaN or
    // infinity and stays JSON.
    py::object num_layers = pyext::count_option(args.attr("num_layers"), "-num_layers", 1);
    py::object cell_size = pyext::count_option(args.attr("cell_size"), "-cell_size", 1);
    py::object l2_weight = pyext::finite_float_option(args.attr("l2_weight"), "-l2_weight");
    const char* seconds = "a whole number of seconds, at least 1";
    py::object time_resolution =
        pyext::option_value(builtin("int"), args.attr("time_resolution"), "-time_resolution", seconds);
    // Steps shorter than a second cannot be written here, and no search takes
    // a package whose steps have no length.
    if (time_resolution < py::int_(1)) pyext::refuse_option_value(args.attr("time_resolution"), "-time_resolution", seconds);
    m.attr("assemble_config_and_package_all")(args.attr("package_dir"), args.attr("feafn"), args.attr("modelfn"),
                                              num_layers, cell_size, l2_weight, args.attr("encoder_version"),
                                              time_resolution, args.attr("dicts_fn"), args.attr("timefield"),
                                              py::arg("force") = args.attr("force"));
    builtin("print")(percent("INFO: Packaging completed successfully. Package directory: %s",
                             py::make_tuple(args.attr("package_dir"))));
}

}  // namespace

PYEXT_MODULE(trelling, "Packager of a trained autoencoder into an embedder package directory.") {
    m.attr("argparse") = py::module_::import("argparse");
    m.attr("h5") = py::module_::import("h5py");
    pyext::import_names(m, "feature_extraction", {"TRAINSET_X_KEY", "TRAINSET_DESCR_KEY"});
    m.attr("os") = py::module_::import("os");
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("glob") = py::module_::import("glob");
    m.attr("json") = py::module_::import("json");
    pyext::def(m, "assemble_config_and_package_all",
               {arg("package_dir"), arg("feafn"), arg("modelfn"), arg("num_layers"), arg("cell_size"), arg("l2_weight"),
                arg("encoder_version"), arg("time_resolution"), arg("dicts_fn"), arg("timefield"),
                arg("force", py::bool_(false))},
               "Packages the checkpoint files of `modelfn`, the Dictionaries file `dicts_fn` and a config.json "
               "describing the model into `package_dir`.",
               assemble_config_and_package_all);
    if (pyext::is_main_module(m)) run_packager(m);
}
