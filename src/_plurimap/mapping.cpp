// Plurimap and CIPlurimap: the entries in one array, in insertion order; lookups scan it,
// or probe a first-entry index once the mapping is large.
//
// Python code can run inside many operations (a key's __hash__ or __eq__, a value's __eq__
// or __repr__, a finalizer, and any allocation of a tracked object, which can start a
// collection and with it gc.callbacks and finalizers). Each such call is made on
// references held for it, and the array is not read again before the version is compared
// with the one seen before it.
// Removed entries are released only once the mapping is consistent again.
#include <array>
#include <utility>

#include "args.h"
#include "plurimap.h"

namespace plurimap {

Types types;
Names names;

namespace {

// Entries held in the object itself: a request's headers usually fit, and the object (with
// its collector header) stays one small-object block of at most 512 bytes.
constexpr Py_ssize_t kInline = 12;
// Up to this many entries a lookup scans the array: comparing stored hashes over a few cache
// lines costs less than building a table for the few lookups a header mapping gets.
constexpr Py_ssize_t kScanLimit = 16;
constexpr Py_ssize_t kMinIndexSlots = 64;

// Kept plain (0) and case-insensitive (1) mappings.
FreeList free_maps[2];

Map *as_map(PyObject *op) {
    return reinterpret_cast<Map *>(op);
}
PyObject *as_object(Map *m) {
    return reinterpret_cast<PyObject *>(m);
}

// Whether an object may hold references the collector must see, decided as CPython's dict
// decides it: a mapping of str keys and str values stays out of the collector.
[[gnu::always_inline]] inline bool may_be_tracked(PyObject *op) {
    // The type flag first: str keys and values answer without a call.
    return PyType_IS_GC(Py_TYPE(op)) && PyObject_IS_GC(op) &&
           (!PyTuple_CheckExact(op) || PyObject_GC_IsTracked(op));
}

[[gnu::always_inline]] inline void track_for(Map *m, PyObject *key, PyObject *value) {
    if ((may_be_tracked(key) || may_be_tracked(value)) && !PyObject_GC_IsTracked(as_object(m)))
        track_map(m);
}

void raise_key_error(PyObject *key) {
    // KeyError(key) even for a tuple key, which PyErr_SetObject would unpack.
    Ref error = Ref::steal(PyObject_CallOneArg(PyExc_KeyError, key));
    if (error) PyErr_SetObject(PyExc_KeyError, error.get());
}

// --- storage ----------------------------------------------------------------------------

Entry *inline_entries(Map *m) {
    return reinterpret_cast<Entry *>(reinterpret_cast<char *>(m) + sizeof(Map));
}

bool on_heap(Map *m) {
    return m->entries != inline_entries(m);
}

// Room for `needed` entries outside the object, or null with MemoryError.
Entry *alloc_entries(Py_ssize_t needed) {
    if (needed > PY_SSIZE_T_MAX / Py_ssize_t(sizeof(Entry))) {
        PyErr_NoMemory();
        return nullptr;
    }
    auto *entries = static_cast<Entry *>(PyMem_Malloc(size_t(needed) * sizeof(Entry)));
    if (entries == nullptr) PyErr_NoMemory();
    return entries;
}

int reserve(Map *m, Py_ssize_t extra) {
    if (m->size + extra <= m->capacity) return 0;
    Py_ssize_t capacity = m->capacity;
    while (capacity < m->size + extra) {
        if (capacity > PY_SSIZE_T_MAX / Py_ssize_t(2 * sizeof(Entry))) {
            PyErr_NoMemory();
            return -1;
        }
        capacity *= 2;
    }
    Entry *grown;
    if (on_heap(m)) {
        grown = static_cast<Entry *>(PyMem_Realloc(m->entries, size_t(capacity) * sizeof(Entry)));
        if (grown == nullptr) PyErr_NoMemory();
    } else {
        grown = alloc_entries(capacity);
        if (grown != nullptr) std::memcpy(grown, m->entries, size_t(m->size) * sizeof(Entry));
    }
    if (grown == nullptr) return -1;
    m->entries = grown;
    m->capacity = capacity;
    return 0;
}

// Drops the references of entries that no mapping reaches any more (null ones skipped).
void release_entries(Entry *entries, Py_ssize_t n) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref fold = Ref::steal(entries[i].fold);
        Ref key = Ref::steal(entries[i].key);
        Ref value = Ref::steal(entries[i].value);
    }
}

void changed(Map *m) {
    ++m->version;
}

// Entries taken out of a mapping, which is left empty: they own their references until
// moved back (nulled here) or released when this goes, once the mapping is consistent,
// so that a finalizer run by the release sees a whole mapping.
class Detached {
  public:
    explicit Detached(Map *m) : n_(m->size), heap_(on_heap(m)) {
        if (heap_) {
            entries_ = m->entries;
        } else {
            std::memcpy(local_, m->entries, size_t(n_) * sizeof(Entry));
            entries_ = local_;
        }
        m->entries = inline_entries(m);
        m->capacity = kInline;
        m->size = 0;
        m->index_valid = 0;
        changed(m);
    }
    Detached(const Detached &) = delete;
    Detached &operator=(const Detached &) = delete;
    ~Detached() {
        release_entries(entries_, n_);
        if (heap_) PyMem_Free(entries_);
    }
    Py_ssize_t size() const { return n_; }
    // Hands entry i back to a mapping: this no longer releases it.
    Entry take(Py_ssize_t i) {
        const Entry entry = entries_[i];
        entries_[i] = Entry{0, nullptr, nullptr, nullptr};
        return entry;
    }

  private:
    Entry *entries_;
    Py_ssize_t n_;
    bool heap_;
    Entry local_[kInline];
};

void clear_entries(Map *m) {
    Detached old(m);
    m->odd_keys = 0;
}

// --- the first-entry index ----------------------------------------------------------------
// Open addressing over entry positions; each distinct fold is held by its first entry. It
// exists only while every fold is a plain str, so probing it never runs Python code.

size_t next_slot(size_t slot, size_t &perturb, size_t mask) {
    perturb >>= 5;
    return (slot * 5 + perturb + 1) & mask;
}

void index_insert(Map *m, Py_ssize_t pos) {
    const Entry &entry = m->entries[pos];
    const size_t mask = size_t(m->index_slots) - 1;
    size_t perturb = size_t(entry.hash);
    size_t slot = perturb & mask;
    for (;;) {
        const int32_t at = m->index[slot];
        if (at < 0) {
            m->index[slot] = int32_t(pos);
            ++m->index_used;
            return;
        }
        const Entry &other = m->entries[at];
        if (other.hash == entry.hash &&
            (other.fold == entry.fold || same_text(other.fold, entry.fold)))
            return;
        slot = next_slot(slot, perturb, mask);
    }
}

int build_index(Map *m) {
    Py_ssize_t slots = kMinIndexSlots;
    while (slots < 2 * m->size) slots *= 2;
    if (slots != m->index_slots) {
        auto *table = static_cast<int32_t *>(PyMem_Realloc(m->index, size_t(slots) * 4));
        if (table == nullptr) {
            PyErr_NoMemory();
            return -1;
        }
        m->index = table;
        m->index_slots = slots;
    }
    std::memset(m->index, 0xff, size_t(slots) * 4);
    m->index_used = 0;
    for (Py_ssize_t pos = 0; pos < m->size; ++pos) index_insert(m, pos);
    m->index_valid = 1;
    return 0;
}

bool index_usable(Map *m, PyObject *probe) {
    return m->size > kScanLimit && m->size <= INT32_MAX / 4 && !m->odd_keys && plain_str(probe);
}

Py_ssize_t index_find(Map *m, PyObject *fold, Py_hash_t hash) {
    const size_t mask = size_t(m->index_slots) - 1;
    size_t perturb = size_t(hash);
    size_t slot = perturb & mask;
    for (;;) {
        const int32_t at = m->index[slot];
        if (at < 0) return -1;
        const Entry &entry = m->entries[at];
        if (entry.hash == hash && (entry.fold == fold || same_text(entry.fold, fold))) return at;
        slot = next_slot(slot, perturb, mask);
    }
}

// --- adding and removing ----------------------------------------------------------------

int append_entry(Map *m, Ref &&fold, Py_hash_t hash, PyObject *key, PyObject *value) {
    if (reserve(m, 1) < 0) return -1;
    const Py_ssize_t pos = m->size;
    Entry &entry = m->entries[pos];
    entry.hash = hash;
    entry.fold = fold.release();
    entry.key = Py_NewRef(key);
    entry.value = Py_NewRef(value);
    m->size = pos + 1;
    changed(m);
    if (!m->ci && !plain_str(key)) m->odd_keys = 1;
    if (m->index_valid) {
        if (m->odd_keys || 3 * (m->index_used + 1) > 2 * m->index_slots) {
            m->index_valid = 0;  // rebuilt, larger, by the next lookup
        } else {
            index_insert(m, pos);
        }
    }
    track_for(m, key, value);
    return 0;
}

// Replaces the entries marked in `marks` (there are `removed` of them) by nothing, except
// at `insert_at`, which receives `replacement` (when given; its references are taken over,
// and released on failure). No Python code runs until the new array is in place; then the
// removed entries are released.
int rebuild_without(Map *m, const uint8_t *marks, Py_ssize_t removed, Py_ssize_t insert_at,
                    Entry *replacement) {
    const Py_ssize_t kept = m->size - removed + (replacement != nullptr ? 1 : 0);
    const Py_ssize_t capacity = kept <= kInline ? kInline : m->capacity;
    Entry *fresh = nullptr;
    if (capacity > kInline && (fresh = alloc_entries(capacity)) == nullptr) {
        if (replacement != nullptr) release_entries(replacement, 1);
        return -1;
    }
    Detached old(m);
    if (fresh != nullptr) {
        m->entries = fresh;
        m->capacity = capacity;
    }
    Py_ssize_t out = 0;
    for (Py_ssize_t i = 0; i < old.size(); ++i) {
        if (i == insert_at && replacement != nullptr) m->entries[out++] = *replacement;
        if (!marks[i]) m->entries[out++] = old.take(i);
    }
    m->size = kept;
    return 0;  // `old` releases the removed entries
}

// Marks every entry matching (fold, hash) from `first` on, which is known to match.
// Returns how many, or -1 with an exception.
Py_ssize_t mark_matches(Map *m, PyObject *fold, Py_hash_t hash, Py_ssize_t first, uint8_t *marks) {
    Py_ssize_t count = 0;
    for (Py_ssize_t pos = first; pos >= 0; pos = map_find(m, fold, hash, pos + 1)) {
        marks[pos] = 1;
        ++count;
    }
    return PyErr_Occurred() ? -1 : count;
}

struct Marks {
    uint8_t *bytes = nullptr;
    Marks() = default;
    Marks(const Marks &) = delete;
    Marks &operator=(const Marks &) = delete;
    ~Marks() { PyMem_Free(bytes); }
    int alloc(Py_ssize_t n) {
        bytes = static_cast<uint8_t *>(PyMem_Calloc(size_t(n > 0 ? n : 1), 1));
        if (bytes == nullptr) PyErr_NoMemory();
        return bytes == nullptr ? -1 : 0;
    }
};

// Removes every entry of the key whose first entry is at `first`; for popall, `values`
// receives the removed values first. 0 or -1.
int remove_key(Map *m, PyObject *fold, Py_hash_t hash, Py_ssize_t first, Ref *values) {
    Marks marks;
    if (marks.alloc(m->size) < 0) return -1;
    const Py_ssize_t count = mark_matches(m, fold, hash, first, marks.bytes);
    if (count < 0) return -1;
    if (values != nullptr) {
        // The marks stand for the entries as they are now, and the list's allocation can
        // run a collection, and with it Python code that changes the mapping: refused then.
        const uint64_t version = m->version;
        *values = Ref::steal(PyList_New(count));
        if (!*values) return -1;
        if (m->version != version) {
            values->reset();
            raise_changed(m, "popall");
            return -1;
        }
        Py_ssize_t j = 0;
        for (Py_ssize_t i = 0; i < m->size; ++i) {
            if (marks.bytes[i]) PyList_SET_ITEM(values->get(), j++, Py_NewRef(m->entries[i].value));
        }
    }
    return rebuild_without(m, marks.bytes, count, -1, nullptr);
}

// The value of the entry at `pos`, taken out of the mapping (a new reference).
PyObject *take_entry(Map *m, Py_ssize_t pos) {
    const Entry gone = m->entries[pos];
    std::memmove(m->entries + pos, m->entries + pos + 1, size_t(m->size - pos - 1) * sizeof(Entry));
    --m->size;
    m->index_valid = 0;
    changed(m);
    Ref fold = Ref::steal(gone.fold);
    Ref key = Ref::steal(gone.key);
    return gone.value;
}

// --- calls the Python classes make through `self` -----------------------------------------

// Whether `self.add` is this module's own add, so that it can be done in place: a subclass
// or a replaced attribute gets the call, as Plurimap's own code would make it. 1, 0, -1.
int native_add(PyObject *self) {
    Ref add = Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(self)), names.add));
    if (!add) return -1;
    return add.get() == names.add_method ? 1 : 0;
}

int add_one(PyObject *self, int native, PyObject *key, PyObject *value) {
    if (native) return map_add(as_map(self), key, value);
    Ref done = Ref::steal(PyObject_CallMethodObjArgs(self, names.add, key, value, nullptr));
    return done ? 0 : -1;
}

// References to two fields of every entry, taken in one pass with no call between them.
// What is built from the entries (a list, a tuple per pair, a repr) allocates, and any
// allocation of a tracked object can run a collection, and with it gc.callbacks and
// finalizers that change the mapping: it is built from these, the mapping as it was.
class Snapshot {
  public:
    Snapshot() = default;
    Snapshot(const Snapshot &) = delete;
    Snapshot &operator=(const Snapshot &) = delete;
    ~Snapshot() {
        for (Py_ssize_t i = 0; i < 2 * n_; ++i) Ref drop = Ref::steal(items_[i]);
        if (items_ != local_) PyMem_Free(items_);
    }
    // 0, or -1 with MemoryError.
    int take(Map *m, PyObject *Entry::*first, PyObject *Entry::*second) {
        const Py_ssize_t n = m->size;
        if (n > kInline) {
            if (n > PY_SSIZE_T_MAX / Py_ssize_t(2 * sizeof(PyObject *)) ||
                (items_ = static_cast<PyObject **>(
                     PyMem_Malloc(size_t(n) * 2 * sizeof(PyObject *)))) == nullptr) {
                items_ = local_;
                PyErr_NoMemory();
                return -1;
            }
        }
        for (Py_ssize_t i = 0; i < n; ++i) {
            items_[2 * i] = Py_NewRef(m->entries[i].*first);
            items_[2 * i + 1] = Py_NewRef(m->entries[i].*second);
        }
        n_ = n;
        return 0;
    }
    Py_ssize_t size() const { return n_; }
    // Borrowed, held by this.
    PyObject *first(Py_ssize_t i) const { return items_[2 * i]; }
    PyObject *second(Py_ssize_t i) const { return items_[2 * i + 1]; }
    // Handed over: this no longer releases them.
    PyObject *release_first(Py_ssize_t i) { return std::exchange(items_[2 * i], nullptr); }
    PyObject *release_second(Py_ssize_t i) { return std::exchange(items_[2 * i + 1], nullptr); }

  private:
    PyObject *local_[2 * kInline];
    PyObject **items_ = local_;
    Py_ssize_t n_ = 0;
};

// A list of (key, value) tuples, as list(m.items()) gives.
Ref snapshot_pairs(Map *m) {
    Snapshot held;
    if (held.take(m, &Entry::key, &Entry::value) < 0) return nullptr;
    Ref pairs = Ref::steal(PyList_New(held.size()));
    if (!pairs) return pairs;
    for (Py_ssize_t i = 0; i < held.size(); ++i) {
        PyObject *pair = PyTuple_New(2);
        if (pair == nullptr) return nullptr;
        PyTuple_SET_ITEM(pair, 0, held.release_first(i));
        PyTuple_SET_ITEM(pair, 1, held.release_second(i));
        PyList_SET_ITEM(pairs.get(), i, pair);
    }
    return pairs;
}

// The iterable of pairs that extending by `arg` walks, chosen as Plurimap._extend does.
Ref pairs_of(PyObject *arg) {
    if (is_map(arg) || is_proxy(arg)) {
        // list(arg.items()): the pairs as they are now, so that extending by itself ends.
        PyObject *own = is_map(arg) ? names.items_method : names.proxy_items_method;
        Ref items =
            Ref::steal(PyObject_GetAttr(reinterpret_cast<PyObject *>(Py_TYPE(arg)), names.items));
        if (!items) return items;
        if (items.get() == own) {
            Map *m = is_map(arg) ? as_map(arg) : proxy_map(arg);
            return m != nullptr ? snapshot_pairs(m) : nullptr;
        }
        Ref view = Ref::steal(PyObject_CallMethodNoArgs(arg, names.items));
        return view ? Ref::steal(PySequence_List(view.get())) : nullptr;
    }
    const int mapping = PyObject_IsInstance(arg, names.Mapping);
    if (mapping < 0) return nullptr;
    if (mapping) return Ref::steal(PyObject_CallMethodNoArgs(arg, names.items));
    Ref keys_method = Ref::steal(PyObject_GetAttr(arg, names.keys));
    if (!keys_method) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
        return Ref::ref(arg);
    }
    // [(k, arg[k]) for k in arg.keys()], complete before the first add.
    Ref keys = Ref::steal(PyObject_CallNoArgs(keys_method.get()));
    if (!keys) return keys;
    Ref it = Ref::steal(PyObject_GetIter(keys.get()));
    if (!it) return it;
    Ref pairs = Ref::steal(PyList_New(0));
    if (!pairs) return pairs;
    for (;;) {
        Ref key = Ref::steal(PyIter_Next(it.get()));
        if (!key) return PyErr_Occurred() ? nullptr : std::move(pairs);
        Ref value = Ref::steal(PyObject_GetItem(arg, key.get()));
        if (!value) return nullptr;
        Ref pair = Ref::steal(PyTuple_Pack(2, key.get(), value.get()));
        if (!pair || PyList_Append(pairs.get(), pair.get()) < 0) return nullptr;
    }
}

// Adds the pairs of a mapping or an iterable of pairs; `name` is the method in messages.
int extend_from(PyObject *self, const char *name, PyObject *arg, int native) {
    Ref pairs = pairs_of(arg);
    if (!pairs) return -1;
    Ref it = Ref::steal(PyObject_GetIter(pairs.get()));
    if (!it) return -1;
    for (;;) {
        Ref pair = Ref::steal(PyIter_Next(it.get()));
        if (!pair) return PyErr_Occurred() ? -1 : 0;
        Ref key, value;
        if (unpack_pair(pair.get(), key, value) < 0) {
            if (PyErr_ExceptionMatches(PyExc_TypeError) ||
                PyErr_ExceptionMatches(PyExc_ValueError)) {
                PyErr_Clear();
                PyErr_Format(PyExc_TypeError,
                             "%s() expects a mapping or an iterable of key-value pairs", name);
            }
            return -1;
        }
        if (add_one(self, native, key.get(), value.get()) < 0) return -1;
    }
}

void raise_too_many_positional(const char *name, Py_ssize_t given) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most 1 positional argument (%zd given)", name,
                 given);
}

// --- type slots -------------------------------------------------------------------------

void init_fields(Map *m, PyTypeObject *type) {
    m->entries = inline_entries(m);
    m->size = 0;
    m->capacity = kInline;
    m->version = 0;
    m->index = nullptr;
    m->index_slots = 0;
    m->index_used = 0;
    m->index_valid = 0;
    m->ci = (type == types.ci_map || PyType_IsSubtype(type, types.ci_map)) ? 1 : 0;
    m->odd_keys = 0;
    m->untracked_view = nullptr;
}

PyObject *map_new(PyTypeObject *type, PyObject *, PyObject *) {
    return new_map(type);
}

int map_init(PyObject *self, PyObject *args, PyObject *kwargs) {
    Map *m = as_map(self);
    if (m->size != 0) clear_entries(m);
    const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
    const bool keywords = kwargs != nullptr && PyDict_GET_SIZE(kwargs) != 0;
    if (nargs == 0 && !keywords) return 0;
    if (nargs > 1) {
        raise_too_many_positional("__init__", nargs);
        return -1;
    }
    const int native = native_add(self);
    if (native < 0) return -1;
    if (nargs == 1 && extend_from(self, "__init__", PyTuple_GET_ITEM(args, 0), native) < 0)
        return -1;
    if (!keywords) return 0;
    Ref items = Ref::steal(PyDict_Items(kwargs));
    if (!items) return -1;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        const Ref pair = Ref::ref(PyList_GET_ITEM(items.get(), i));
        if (add_one(self, native, PyTuple_GET_ITEM(pair.get(), 0),
                    PyTuple_GET_ITEM(pair.get(), 1)) < 0)
            return -1;
    }
    return 0;
}

int map_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(Py_TYPE(self));
    Map *m = as_map(self);
    for (Py_ssize_t i = 0; i < m->size; ++i) {
        Py_VISIT(m->entries[i].fold);
        Py_VISIT(m->entries[i].key);
        Py_VISIT(m->entries[i].value);
    }
    return 0;
}

int map_clear(PyObject *self) {
    clear_entries(as_map(self));
    return 0;
}

void map_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_TRASHCAN_BEGIN(self, map_dealloc);
    // The instance's reference to its heap type, released after the memory.
    Ref type = Ref::steal(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    Map *m = as_map(self);
    release_entries(m->entries, m->size);
    if (on_heap(m)) PyMem_Free(m->entries);
    PyMem_Free(m->index);
    if (!is_exact_map(self) || !free_maps[m->ci].keep(self)) Py_TYPE(self)->tp_free(self);
    Py_TRASHCAN_END;
}

Py_ssize_t map_length(PyObject *self) {
    return as_map(self)->size;
}

PyObject *map_subscript(PyObject *self, PyObject *key) {
    return map_getitem(as_map(self), key);
}

int map_delitem(Map *m, PyObject *key) {
    Ref fold;
    Py_hash_t hash;
    const int found = fold_for_lookup(m->ci, key, fold, hash);
    if (found < 0) return -1;
    const Py_ssize_t first = found ? map_find(m, fold.get(), hash) : -1;
    if (first == -2) return -1;
    if (first == -1) {
        raise_key_error(key);
        return -1;
    }
    return remove_key(m, fold.get(), hash, first, nullptr);
}

// Replaces all values of the key by one, at the place of the first (with the new key's
// spelling); appends through add() when the key is absent.
int map_setitem(PyObject *self, PyObject *key, PyObject *value) {
    Map *m = as_map(self);
    Ref fold;
    Py_hash_t hash;
    if (fold_for_store(m->ci, key, fold, hash) < 0) return -1;
    const Py_ssize_t first = map_find(m, fold.get(), hash);
    if (first == -2) return -1;
    if (first == -1) {
        const int native = native_add(self);
        if (native < 0) return -1;
        if (native) return append_entry(m, std::move(fold), hash, key, value);
        return add_one(self, 0, key, value);
    }
    Marks marks;
    if (marks.alloc(m->size) < 0) return -1;
    const Py_ssize_t count = mark_matches(m, fold.get(), hash, first, marks.bytes);
    if (count < 0) return -1;
    if (!m->ci && !plain_str(key)) {
        m->odd_keys = 1;
        m->index_valid = 0;
    }
    if (count == 1) {
        // In place: the index keeps the position and an equal fold.
        Entry &entry = m->entries[first];
        Ref old_fold = Ref::steal(entry.fold);
        Ref old_key = Ref::steal(entry.key);
        Ref old_value = Ref::steal(entry.value);
        entry.fold = fold.release();
        entry.key = Py_NewRef(key);
        entry.value = Py_NewRef(value);
        changed(m);
        track_for(m, key, value);
        return 0;
    }
    track_for(m, key, value);
    Entry replacement = {hash, fold.release(), Py_NewRef(key), Py_NewRef(value)};
    return rebuild_without(m, marks.bytes, count, first, &replacement);
}

int map_ass_subscript(PyObject *self, PyObject *key, PyObject *value) {
    if (value == nullptr) return map_delitem(as_map(self), key);
    return map_setitem(self, key, value);
}

int map_sq_contains(PyObject *self, PyObject *key) {
    return map_contains_key(as_map(self), key);
}

PyObject *map_iter(PyObject *self) {
    return new_iterator(self, Walk::keys);
}

PyObject *map_repr(PyObject *self) {
    return entries_repr(self, as_map(self));
}

PyObject *map_richcompare(PyObject *self, PyObject *other, int op) {
    if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
    const int equal = map_equal(self, other);
    if (equal < 0) return nullptr;
    if (equal == 2) Py_RETURN_NOTIMPLEMENTED;
    return PyBool_FromLong((equal == 1) == (op == Py_EQ));
}

// --- methods ----------------------------------------------------------------------------

constexpr std::array<const char *, 2> kKeyValue = {"key", "value"};
constexpr std::array<const char *, 2> kKeyDefault = {"key", "default"};

// (key[, default]) by position or keyword; `out[1]` stays null when default is not given.
int parse_key_default(const char *func, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames,
                      PyObject **out) {
    if (kwnames == nullptr && (nargs == 1 || nargs == 2)) {
        out[0] = args[0];
        out[1] = nargs == 2 ? args[1] : nullptr;
        return 0;
    }
    return frame::parse_fastcall({func, kKeyDefault, 1}, args, nargs, kwnames, out);
}

PyObject *meth_add(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[2];
    if (kwnames == nullptr && nargs == 2) {
        argv[0] = args[0];
        argv[1] = args[1];
    } else if (frame::parse_fastcall({"add", kKeyValue, 2}, args, nargs, kwnames, argv) < 0) {
        return nullptr;
    }
    if (map_add(as_map(self), argv[0], argv[1]) < 0) return nullptr;
    Py_RETURN_NONE;
}

PyObject *meth_extend(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    if (nargs > 1) {
        raise_too_many_positional("extend", nargs);
        return nullptr;
    }
    const Py_ssize_t nkw = kwnames != nullptr ? PyTuple_GET_SIZE(kwnames) : 0;
    if (nargs == 0 && nkw == 0) Py_RETURN_NONE;
    const int native = native_add(self);
    if (native < 0) return nullptr;
    if (nargs == 1 && extend_from(self, "extend", args[0], native) < 0) return nullptr;
    for (Py_ssize_t i = 0; i < nkw; ++i) {
        if (add_one(self, native, PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
            return nullptr;
    }
    Py_RETURN_NONE;
}

PyObject *meth_copy(PyObject *self, PyObject *) {
    return map_copy(self);
}

PyObject *meth_get(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[2];
    if (parse_key_default("get", args, nargs, kwnames, argv) < 0) return nullptr;
    return map_get(as_map(self), argv[0], argv[1] != nullptr ? argv[1] : Py_None);
}

PyObject *meth_getone(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[2];
    if (parse_key_default("getone", args, nargs, kwnames, argv) < 0) return nullptr;
    return map_get(as_map(self), argv[0], argv[1]);
}

PyObject *meth_getall(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[2];
    if (parse_key_default("getall", args, nargs, kwnames, argv) < 0) return nullptr;
    return map_getall(as_map(self), argv[0], argv[1]);
}

// The first match of a key for popone/popall: its position, -1 when absent (the default
// or KeyError is then the result), -2 on error.
Py_ssize_t find_for_pop(Map *m, PyObject *key, Ref &fold, Py_hash_t &hash) {
    const int found = fold_for_lookup(m->ci, key, fold, hash);
    if (found < 0) return -2;
    return found ? map_find(m, fold.get(), hash) : -1;
}

PyObject *absent(PyObject *key, PyObject *fallback) {
    if (fallback != nullptr) return Py_NewRef(fallback);
    raise_key_error(key);
    return nullptr;
}

PyObject *meth_popone(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[2];
    if (parse_key_default("popone", args, nargs, kwnames, argv) < 0) return nullptr;
    Map *m = as_map(self);
    Ref fold;
    Py_hash_t hash;
    const Py_ssize_t first = find_for_pop(m, argv[0], fold, hash);
    if (first == -2) return nullptr;
    if (first == -1) return absent(argv[0], argv[1]);
    return take_entry(m, first);
}

PyObject *meth_popall(PyObject *self, PyObject *const *args, Py_ssize_t nargs, PyObject *kwnames) {
    PyObject *argv[2];
    if (parse_key_default("popall", args, nargs, kwnames, argv) < 0) return nullptr;
    Map *m = as_map(self);
    Ref fold;
    Py_hash_t hash;
    const Py_ssize_t first = find_for_pop(m, argv[0], fold, hash);
    if (first == -2) return nullptr;
    if (first == -1) return absent(argv[0], argv[1]);
    Ref values;
    if (remove_key(m, fold.get(), hash, first, &values) < 0) return nullptr;
    return values.release();
}

PyObject *meth_clear(PyObject *self, PyObject *) {
    clear_entries(as_map(self));
    Py_RETURN_NONE;
}

PyObject *meth_keys(PyObject *self, PyObject *) {
    return new_view(types.keys_view, self);
}
PyObject *meth_values(PyObject *self, PyObject *) {
    return new_view(types.values_view, self);
}
PyObject *meth_items(PyObject *self, PyObject *) {
    return new_view(types.items_view, self);
}

// type(self)(pairs), with the instance __dict__ of a subclass as the state.
PyObject *meth_reduce(PyObject *self, PyObject *) {
    Ref pairs = snapshot_pairs(as_map(self));
    if (!pairs) return nullptr;
    Ref args = Ref::steal(PyTuple_Pack(1, pairs.get()));
    if (!args) return nullptr;
    // Held: the lookup of __dict__ may run Python code that re-classes self.
    const Ref type = Ref::ref(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    Ref state = Ref::steal(PyObject_GetAttr(self, names.dict));
    if (!state) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
        PyErr_Clear();
    }
    if (state && PyDict_Check(state.get()) && PyDict_GET_SIZE(state.get()) != 0)
        return PyTuple_Pack(3, type.get(), args.get(), state.get());
    return PyTuple_Pack(2, type.get(), args.get());
}

#define FASTCALL_KW(func) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&func))

PyMethodDef map_methods[] = {
    {"add", FASTCALL_KW(meth_add), METH_FASTCALL | METH_KEYWORDS,
     "add($self, /, key, value)\n--\n\n"
     "Append a value under key, keeping earlier values of the same key."},
    {"extend", FASTCALL_KW(meth_extend), METH_FASTCALL | METH_KEYWORDS,
     "extend($self, arg=(), /, **kwargs)\n--\n\n"
     "Add every pair of a mapping, an iterable of pairs or keywords."},
    {"copy", meth_copy, METH_NOARGS,
     "copy($self, /)\n--\n\nA new mapping of the same type with the same pairs."},
    {"__copy__", meth_copy, METH_NOARGS, "__copy__($self, /)\n--\n\nThe same as copy()."},
    {"get", FASTCALL_KW(meth_get), METH_FASTCALL | METH_KEYWORDS,
     "get($self, /, key, default=None)\n--\n\nFirst value of key, or default."},
    {"getone", FASTCALL_KW(meth_getone), METH_FASTCALL | METH_KEYWORDS,
     "First value of key; KeyError (or default) when absent."},
    {"getall", FASTCALL_KW(meth_getall), METH_FASTCALL | METH_KEYWORDS,
     "List of all values of key; KeyError (or default) when absent."},
    {"keys", meth_keys, METH_NOARGS,
     "keys($self, /)\n--\n\nA view of the keys, one per pair, in order."},
    {"values", meth_values, METH_NOARGS, "values($self, /)\n--\n\nA view of the values, in order."},
    {"items", meth_items, METH_NOARGS,
     "items($self, /)\n--\n\nA view of the (key, value) pairs, in order."},
    {"popone", FASTCALL_KW(meth_popone), METH_FASTCALL | METH_KEYWORDS,
     "Remove and return the first value of key; KeyError (or default) when absent."},
    {"pop", FASTCALL_KW(meth_popone), METH_FASTCALL | METH_KEYWORDS,
     "Remove and return the first value of key; KeyError (or default) when absent."},
    {"popall", FASTCALL_KW(meth_popall), METH_FASTCALL | METH_KEYWORDS,
     "Remove key and return the list of its values; KeyError (or default) when absent."},
    {"clear", meth_clear, METH_NOARGS, "clear($self, /)\n--\n\nRemove every pair."},
    {"__reduce__", meth_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot map_slots[] = {
    {Py_tp_doc,
     const_cast<char *>(
         "An ordered mapping that keeps every value added under a key, in insertion order.")},
    {Py_tp_new, reinterpret_cast<void *>(map_new)},
    {Py_tp_init, reinterpret_cast<void *>(map_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(map_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(map_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(map_clear)},
    {Py_tp_repr, reinterpret_cast<void *>(map_repr)},
    {Py_tp_richcompare, reinterpret_cast<void *>(map_richcompare)},
    {Py_tp_hash, reinterpret_cast<void *>(PyObject_HashNotImplemented)},
    {Py_tp_iter, reinterpret_cast<void *>(map_iter)},
    {Py_mp_length, reinterpret_cast<void *>(map_length)},
    {Py_mp_subscript, reinterpret_cast<void *>(map_subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void *>(map_ass_subscript)},
    {Py_sq_contains, reinterpret_cast<void *>(map_sq_contains)},
    {Py_tp_methods, map_methods},
    {0, nullptr},
};

// The case-insensitive class adds no methods; its instances fold their keys (the `ci`
// flag). Its own copies of the slots keep the base's functions, not the generic ones.
PyType_Slot ci_map_slots[] = {
    {Py_tp_doc,
     const_cast<char *>(
         "A Plurimap whose str keys match regardless of letter case; keys keep their spelling.")},
    {Py_tp_new, reinterpret_cast<void *>(map_new)},
    {Py_tp_init, reinterpret_cast<void *>(map_init)},
    {Py_tp_dealloc, reinterpret_cast<void *>(map_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void *>(map_traverse)},
    {Py_tp_clear, reinterpret_cast<void *>(map_clear)},
    {0, nullptr},
};

constexpr unsigned kMapFlags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC;

}  // namespace

PyType_Spec map_spec = {
    .name = "plurimap.Plurimap",
    .basicsize = sizeof(Map) + kInline * sizeof(Entry),
    .itemsize = 0,
    .flags = kMapFlags,
    .slots = map_slots,
};

PyType_Spec ci_map_spec = {
    .name = "plurimap.CIPlurimap",
    .basicsize = sizeof(Map) + kInline * sizeof(Entry),
    .itemsize = 0,
    .flags = kMapFlags,
    .slots = ci_map_slots,
};

// --- operations shared with the proxies, the views and the C API ------------------------

void raise_changed(Map *m, const char *during) {
    Ref name = Ref::steal(type_name(as_object(m)));
    if (name) PyErr_Format(PyExc_RuntimeError, "%U changed during %s", name.get(), during);
}

void track_map(Map *m) {
    PyObject_GC_Track(as_object(m));
    if (m->untracked_view != nullptr) {
        PyObject_GC_Track(m->untracked_view);
        m->untracked_view = nullptr;
    }
}

PyObject *new_map(PyTypeObject *type) {
    Map *m;
    if (type == types.map || type == types.ci_map) {
        // Created untracked; adding an object the collector follows tracks it.
        PyObject *kept = free_maps[type == types.ci_map ? 1 : 0].take(type);
        m = kept != nullptr ? as_map(kept) : PyObject_GC_New(Map, type);
    } else {
        m = reinterpret_cast<Map *>(type->tp_alloc(type, 0));
    }
    if (m == nullptr) return nullptr;
    init_fields(m, type);
    return as_object(m);
}

int map_add(Map *m, PyObject *key, PyObject *value) {
    Ref fold;
    Py_hash_t hash;
    if (fold_for_store(m->ci, key, fold, hash) < 0) return -1;
    return append_entry(m, std::move(fold), hash, key, value);
}

int fold_equal(Map *m, PyObject *stored, PyObject *probe) {
    if (stored == probe) return 1;
    if (plain_str(stored) && plain_str(probe)) return same_text(stored, probe) ? 1 : 0;
    // A Python-level __eq__, made on references of our own.
    Ref a = Ref::ref(stored);
    Ref b = Ref::ref(probe);
    const uint64_t version = m->version;
    const int equal = PyObject_RichCompareBool(a.get(), b.get(), Py_EQ);
    if (equal < 0) return -1;
    if (m->version != version) {
        raise_changed(m, "a key comparison");
        return -1;
    }
    return equal;
}

Py_ssize_t map_find(Map *m, PyObject *fold, Py_hash_t hash, Py_ssize_t start) {
    if (start == 0 && index_usable(m, fold)) {
        if (!m->index_valid && build_index(m) < 0) return -2;
        return index_find(m, fold, hash);
    }
    // The array is read afresh at each step: fold_equal fails if Python code changed it.
    for (Py_ssize_t pos = start; pos < m->size; ++pos) {
        const Entry &entry = m->entries[pos];
        if (entry.hash != hash) continue;
        const int equal = fold_equal(m, entry.fold, fold);
        if (equal < 0) return -2;
        if (equal) return pos;
    }
    return -1;
}

int map_contains_key(Map *m, PyObject *key) {
    Ref fold;
    Py_hash_t hash;
    const int found = fold_for_lookup(m->ci, key, fold, hash);
    if (found <= 0) return found;
    const Py_ssize_t pos = map_find(m, fold.get(), hash);
    return pos == -2 ? -1 : pos >= 0 ? 1 : 0;
}

PyObject *map_get(Map *m, PyObject *key, PyObject *fallback) {
    Ref fold;
    Py_hash_t hash;
    const int found = fold_for_lookup(m->ci, key, fold, hash);
    if (found < 0) return nullptr;
    const Py_ssize_t pos = found ? map_find(m, fold.get(), hash) : -1;
    if (pos == -2) return nullptr;
    if (pos == -1) return absent(key, fallback);
    return Py_NewRef(m->entries[pos].value);
}

PyObject *map_getitem(Map *m, PyObject *key) {
    return map_get(m, key, nullptr);
}

PyObject *map_getall(Map *m, PyObject *key, PyObject *fallback) {
    Ref fold;
    Py_hash_t hash;
    const int found = fold_for_lookup(m->ci, key, fold, hash);
    if (found < 0) return nullptr;
    Py_ssize_t pos = found ? map_find(m, fold.get(), hash) : -1;
    if (pos == -2) return nullptr;
    if (pos == -1) return absent(key, fallback);
    const uint64_t version = m->version;
    Ref values = Ref::steal(PyList_New(0));
    if (!values) return nullptr;
    // The allocation may have run Python code (a collection's callbacks and finalizers).
    // From here nothing does but a Python-level key comparison, which map_find checks: the
    // list grows by PyMem_Realloc.
    if (m->version != version) {
        pos = map_find(m, fold.get(), hash);
        if (pos == -2) return nullptr;
        if (pos == -1) return absent(key, fallback);
    }
    for (; pos >= 0; pos = map_find(m, fold.get(), hash, pos + 1)) {
        if (PyList_Append(values.get(), m->entries[pos].value) < 0) return nullptr;
    }
    return PyErr_Occurred() ? nullptr : values.release();
}

PyObject *map_copy(PyObject *self) {
    // type(self)(), as the Python class makes its copy; its __init__ may run Python code
    // (the type is held for it: that code may re-class self).
    const Ref type = Ref::ref(reinterpret_cast<PyObject *>(Py_TYPE(self)));
    Ref dup = Ref::steal(PyObject_CallNoArgs(type.get()));
    if (!dup) return nullptr;
    if (!is_map(dup.get())) {
        PyErr_Format(PyExc_TypeError, "%s() returned a non-Plurimap (type %.200s)",
                     Py_TYPE(self)->tp_name, Py_TYPE(dup.get())->tp_name);
        return nullptr;
    }
    Map *m = as_map(self);
    Map *d = as_map(dup.get());
    if (d == m) return dup.release();
    const Py_ssize_t capacity = m->size <= kInline ? kInline : m->capacity;
    Entry *fresh = nullptr;
    if (capacity > kInline && (fresh = alloc_entries(capacity)) == nullptr) return nullptr;
    {
        // What d's own __init__ may have added goes, as the Python class replaces its lists.
        Detached old(d);
        if (fresh != nullptr) {
            d->entries = fresh;
            d->capacity = capacity;
        }
        for (Py_ssize_t i = 0; i < m->size; ++i) {
            const Entry &e = m->entries[i];
            d->entries[i] = {e.hash, Py_NewRef(e.fold), Py_NewRef(e.key), Py_NewRef(e.value)};
        }
        d->size = m->size;
        d->odd_keys = m->odd_keys;
        if (PyObject_GC_IsTracked(self) && !PyObject_GC_IsTracked(dup.get())) track_map(d);
    }
    return dup.release();
}

namespace {

// Leaves the repr recursion guard on every way out.
class ReprGuard {
  public:
    explicit ReprGuard(PyObject *op) : op_(op) {}
    ReprGuard(const ReprGuard &) = delete;
    ReprGuard &operator=(const ReprGuard &) = delete;
    ~ReprGuard() { Py_ReprLeave(op_); }

  private:
    PyObject *op_;
};

}  // namespace

PyObject *entries_repr(PyObject *owner, Map *m) {
    Ref name = Ref::steal(type_name(owner));
    if (!name) return nullptr;
    if (m->size == 0) return PyUnicode_FromFormat("<%U()>", name.get());
    const int seen = Py_ReprEnter(as_object(m));
    if (seen < 0) return nullptr;
    if (seen > 0) return PyUnicode_FromFormat("<%U(...)>", name.get());
    ReprGuard guard(as_object(m));
    // repr() of a key or value may change the mapping, and so may a collection run by an
    // allocation: work on references of our own.
    Snapshot held;
    if (held.take(m, &Entry::key, &Entry::value) < 0) return nullptr;
    Ref parts = Ref::steal(PyList_New(held.size()));
    if (!parts) return nullptr;
    for (Py_ssize_t i = 0; i < held.size(); ++i) {
        PyObject *part = PyUnicode_FromFormat("%R: %R", held.first(i), held.second(i));
        if (part == nullptr) return nullptr;
        PyList_SET_ITEM(parts.get(), i, part);
    }
    Ref separator = Ref::steal(PyUnicode_FromString(", "));
    if (!separator) return nullptr;
    Ref body = Ref::steal(PyUnicode_Join(separator.get(), parts.get()));
    if (!body) return nullptr;
    return PyUnicode_FromFormat("<%U(%U)>", name.get(), body.get());
}

namespace {

// groups.setdefault(fold, []).append(value)
int group_add(PyObject *groups, PyObject *fold, PyObject *value) {
    PyObject *values = PyDict_GetItemWithError(groups, fold);  // borrowed, the dict holds it
    if (values == nullptr) {
        if (PyErr_Occurred()) return -1;
        Ref fresh = Ref::steal(PyList_New(0));
        if (!fresh || PyDict_SetItem(groups, fold, fresh.get()) < 0) return -1;
        return PyList_Append(fresh.get(), value);
    }
    return PyList_Append(values, value);
}

// Fold -> list of its values in order: what two mappings compare.
Ref grouped(Map *m) {
    Snapshot held;  // the dict and the lists allocate; a fold's __eq__ may run
    if (held.take(m, &Entry::fold, &Entry::value) < 0) return nullptr;
    Ref groups = Ref::steal(PyDict_New());
    if (!groups) return groups;
    for (Py_ssize_t i = 0; i < held.size(); ++i) {
        if (group_add(groups.get(), held.first(i), held.second(i)) < 0) return nullptr;
    }
    return groups;
}

int equal_groups(Map *m, PyObject *other_groups) {
    Ref mine = grouped(m);
    if (!mine) return -1;
    return PyObject_RichCompareBool(mine.get(), other_groups, Py_EQ);
}

}  // namespace

int map_equal(PyObject *self, PyObject *other) {
    Map *m = as_map(self);
    Ref held;
    if (is_proxy(other)) {
        Map *inner = proxy_map(other);
        if (inner == nullptr) return -1;
        held = Ref::ref(as_object(inner));
        other = held.get();
    }
    if (is_map(other)) {
        if (m->size != as_map(other)->size) return 0;
        if (as_map(other)->ci != m->ci) {
            // Compared under this mapping's folding (the type held: the call runs Python code).
            const Ref type = Ref::ref(reinterpret_cast<PyObject *>(Py_TYPE(self)));
            held = Ref::steal(PyObject_CallOneArg(type.get(), other));
            if (!held) return -1;
            if (!is_map(held.get())) {
                PyErr_Format(PyExc_TypeError, "%s() returned a non-Plurimap (type %.200s)",
                             Py_TYPE(self)->tp_name, Py_TYPE(held.get())->tp_name);
                return -1;
            }
            other = held.get();
        }
        Ref theirs = grouped(as_map(other));
        if (!theirs) return -1;
        return equal_groups(m, theirs.get());
    }
    const int mapping = PyObject_IsInstance(other, names.Mapping);
    if (mapping <= 0) return mapping < 0 ? -1 : 2;
    const Py_ssize_t size = m->size;
    const Py_ssize_t other_size = PyObject_Size(other);
    if (other_size < 0) return -1;
    if (size != other_size) return 0;
    Ref items = Ref::steal(PyObject_CallMethodNoArgs(other, names.items));
    if (!items) return -1;
    Ref it = Ref::steal(PyObject_GetIter(items.get()));
    if (!it) return -1;
    Ref groups = Ref::steal(PyDict_New());
    if (!groups) return -1;
    for (;;) {
        Ref pair = Ref::steal(PyIter_Next(it.get()));
        if (!pair) {
            if (PyErr_Occurred()) return -1;
            break;
        }
        Ref key, value, fold;
        if (unpack_pair(pair.get(), key, value) < 0) return -1;
        Py_hash_t hash;
        const int found = fold_for_lookup(m->ci, key.get(), fold, hash);
        if (found <= 0) return found;
        if (group_add(groups.get(), fold.get(), value.get()) < 0) return -1;
    }
    return equal_groups(m, groups.get());
}

int unpack_pair(PyObject *pair, Ref &first, Ref &second) {
    if ((PyTuple_CheckExact(pair) && PyTuple_GET_SIZE(pair) == 2)) {
        first = Ref::ref(PyTuple_GET_ITEM(pair, 0));
        second = Ref::ref(PyTuple_GET_ITEM(pair, 1));
        return 0;
    }
    if (PyList_CheckExact(pair) && PyList_GET_SIZE(pair) == 2) {
        first = Ref::ref(PyList_GET_ITEM(pair, 0));
        second = Ref::ref(PyList_GET_ITEM(pair, 1));
        return 0;
    }
    Ref it = Ref::steal(PyObject_GetIter(pair));
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && Py_TYPE(pair)->tp_iter == nullptr &&
            !PySequence_Check(pair)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object",
                         Py_TYPE(pair)->tp_name);
        }
        return -1;
    }
    Ref items[2];
    for (int i = 0; i < 2; ++i) {
        items[i] = Ref::steal(PyIter_Next(it.get()));
        if (!items[i]) {
            if (!PyErr_Occurred())
                PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)",
                             i);
            return -1;
        }
    }
    Ref extra = Ref::steal(PyIter_Next(it.get()));
    if (extra) {
        PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 2)");
        return -1;
    }
    if (PyErr_Occurred()) return -1;
    first = std::move(items[0]);
    second = std::move(items[1]);
    return 0;
}

PyObject *call_type(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    Ref tuple = Ref::steal(PyTuple_New(nargs));
    if (!tuple) return nullptr;
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
    Ref kwargs;
    if (kwnames != nullptr && PyTuple_GET_SIZE(kwnames) != 0) {
        kwargs = Ref::steal(PyDict_New());
        if (!kwargs) return nullptr;
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            if (PyDict_SetItem(kwargs.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0)
                return nullptr;
        }
    }
    return PyType_Type.tp_call(type, tuple.get(), kwargs.get());
}

// CIPlurimap() and Plurimap(pairs) without the generic type call, while the class still
// has this module's __new__ and __init__.
PyObject *map_vectorcall(PyObject *type, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    auto *tp = reinterpret_cast<PyTypeObject *>(type);
    const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (tp->tp_new != map_new || tp->tp_init != map_init || kwnames != nullptr || nargs > 1)
        return call_type(type, args, nargsf, kwnames);
    Ref self = Ref::steal(new_map(tp));
    if (!self) return nullptr;
    if (nargs == 1) {
        const int native = native_add(self.get());
        if (native < 0 || extend_from(self.get(), "__init__", args[0], native) < 0) return nullptr;
    }
    return self.release();
}

}  // namespace plurimap
