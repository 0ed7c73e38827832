// What every unit of the extension shares: the interpreter's C interface, the
// per-module state and the ways of reaching it from a module, a type or an
// object. The module keeps no global mutable state: every type, exception and
// counter hangs off the state of the module object that created it, so each
// interpreter that imports tavrix gets its own.
//
// Keys, values and the operation table: the vocabulary the Python front end
// and the store bridge share. The front end builds keys and values from
// interpreter objects and drives every store only through a `store_ops_t`
// table; the bridge adapts each concrete store type to that table. Neither
// side names the other's types beyond what is declared here.
//
// Ownership: text and bytes own their bytes (non-throwing allocation, so an
// exhausted heap becomes `out_of_memory_heap_k`); an object value owns one
// strong reference and gives it back through its container's release ledger,
// which defers the drop while store calls are in flight so that no finaliser
// ever runs under a store lock.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <tavrix/basic_vector.hpp>
#include <tavrix/shared.hpp>

#include <unistd.h>

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace zephlon::tavrix::py {

class lookup_key_t;
struct key_ops_t;

/* ---------------------------------------------------------------------------
 * Calls out of the module. Once the interpreter is finalising, 3.13 ends a
 * thread that asks for its lock by unwinding the thread's stack
 * (pthread_exit). A thread asks for it wherever the module takes it back and
 * wherever it runs Python code, whose evaluation loop hands the lock on and
 * takes it back: a user's iterator, mapping, `__contains__`, `__eq__` or
 * `__repr__`, or a finaliser run by dropping the last reference to an object.
 * The unwind terminates the process when it meets one of this module's
 * frames, which may not throw, and running their destructors without the
 * interpreter lock would be unsafe anyway. So each such call runs directly
 * under a frame that stops the unwind and parks the thread for good instead,
 * as later interpreters do themselves: the process is exiting, and the thread
 * must not run on into the module.
 * ------------------------------------------------------------------------- */

// A key of the interpreter's thread-specific storage, one per `tag_t`, made
// by the first use in any interpreter (the static's guard settles a race
// between interpreters with their own locks); null if it could not be made.
// C++ `thread_local` would do as well, but LeakSanitizer's tracer crashes at
// exit on it.
template <typename tag_t>
Py_tss_t* thread_slot() noexcept {
    static Py_tss_t key{}; // all zero: Py_tss_NEEDS_INIT
    static bool const created = PyThread_tss_create(&key) == 0;
    return created ? &key : nullptr;
}

// A record listed, for as long as it lives, in a list of its OS thread's:
// each record names the one listed before it on the same thread (`outer()`),
// and the head is kept in the interpreter's thread-specific storage
// (`thread_slot`), one list per `record_t`. A record whose maker never
// returns (a parked thread's) stays listed. After a fork the child's threads
// start with empty lists. Should the key not be made or the head not be set,
// the record is not listed (`listed()`), and its maker does without it.
//
// The list is the OS thread's, but one OS thread can run several call stacks
// in turn in the same memory: greenlet, switching away from one, copies its
// stack aside and lets the next reuse that memory, and any Python code may
// switch. So a record under which Python code can run on its thread lives on
// the heap, owned by its maker's frame, which is copied aside and back with
// the stack; only one under which no Python code runs may live in that frame.
// For the same reason records need not end in the order they were listed (a
// suspended stack's record may outlive one listed after it), so each is
// unlinked where it stands. Records that are looked up by the call stack that
// made them, however many a thread holds, are indexed instead
// (`thread_indexed_t`).
template <typename record_t>
class thread_listed_t {
  public:
    thread_listed_t(thread_listed_t const&) = delete;
    thread_listed_t& operator=(thread_listed_t const&) = delete;

    bool listed() const noexcept { return listed_ != nullptr; }
    record_t* outer() const noexcept { return as_record_(outer_); }

    // The record listed last on this thread that still lives, if any.
    static record_t* innermost() noexcept {
        Py_tss_t* const key = thread_slot<record_t>();
        return key ? as_record_(head_(key)) : nullptr;
    }

    // Empties this thread's list and returns what was its head.
    static record_t* take_all() noexcept {
        record_t* const head = innermost();
        if (head)
            (void)PyThread_tss_set(thread_slot<record_t>(), nullptr);
        return head;
    }

  protected:
    thread_listed_t() noexcept {
        Py_tss_t* const key = thread_slot<record_t>();
        if (!key)
            return;
        thread_listed_t* const outer = head_(key);
        if (PyThread_tss_set(key, this) != 0)
            return;
        outer_ = outer;
        listed_ = key;
    }
    // The slot this thread set exists, so setting it again cannot fail. A
    // record no longer found (the list was taken) has nothing to undo.
    ~thread_listed_t() noexcept {
        if (!listed_)
            return;
        thread_listed_t* const head = head_(listed_);
        if (head == this) {
            (void)PyThread_tss_set(listed_, outer_);
            return;
        }
        for (thread_listed_t* inner = head; inner; inner = inner->outer_)
            if (inner->outer_ == this) {
                inner->outer_ = outer_;
                return;
            }
    }

  private:
    // The list holds the records as this base, which they are from the
    // start of their construction; only the finished ones are read.
    static thread_listed_t* head_(Py_tss_t* key) noexcept {
        return static_cast<thread_listed_t*>(PyThread_tss_get(key));
    }
    static record_t* as_record_(thread_listed_t* listed) noexcept {
        return static_cast<record_t*>(listed);
    }

    thread_listed_t* outer_ = nullptr;
    Py_tss_t* listed_ = nullptr;
};

// A record found by its name among the records of its OS thread that still
// live, at a cost that does not grow with how many there are: a greenlet can
// leave thousands suspended on one thread, each holding its record, while
// other stacks of that thread keep looking theirs up. The thread's index is
// kept in the interpreter's thread-specific storage (`thread_slot`), one per
// `record_t`, and holds nothing while the thread has no record, the record
// itself while it has one, and from the second on a table, open addressing
// with linear probing at most half full, until the last record ends (so a
// thread that has none holds no memory, and its one record costs no
// allocation). A record ends by identity, wherever it stands and in any
// order, or leaves the index before it ends (`unindex()`), and two live
// records may share a name: `find` answers one of them.
// After a fork the child's threads start with empty indexes. Should the key
// not be made, the slot not be set or the table not grow, the record is not
// indexed (`indexed()`), and its maker does without it. The heap and the
// frame rules of `thread_listed_t` hold for these records alike.
//
// `name_t` is compared with `==` and gives `hash()`, whose top bits choose a
// name's slot in the table: they must depend on every part of the name.
template <typename record_t, typename name_t>
class thread_indexed_t {
  public:
    thread_indexed_t(thread_indexed_t const&) = delete;
    thread_indexed_t& operator=(thread_indexed_t const&) = delete;

    bool indexed() const noexcept { return indexed_; }

    // Whether any record of this thread's lives.
    static bool any() noexcept {
        Py_tss_t* const key = thread_slot<record_t>();
        return key && PyThread_tss_get(key);
    }

    // A record of this thread's named `name`, if one lives.
    static record_t* find(name_t const& name) noexcept {
        Py_tss_t* const key = thread_slot<record_t>();
        if (!key)
            return nullptr;
        void* const held = PyThread_tss_get(key);
        if (table_t* const table = table_t::of(held))
            return as_record_(table->find(name));
        auto* const only = static_cast<thread_indexed_t*>(held);
        return only && only->name_ == name ? as_record_(only) : nullptr;
    }

    // Takes the record out of its thread's index, from which it is found no
    // more, and its end undoes nothing. The slot this thread set exists, so
    // setting it again cannot fail. A record not found where it was indexed
    // has nothing to undo.
    void unindex() noexcept {
        if (!std::exchange(indexed_, false))
            return;
        Py_tss_t* const key = thread_slot<record_t>();
        void* const held = PyThread_tss_get(key);
        if (held == this) {
            (void)PyThread_tss_set(key, nullptr);
            return;
        }
        table_t* const table = table_t::of(held);
        if (table && table->remove(this) && table->empty()) {
            (void)PyThread_tss_set(key, nullptr);
            table_t::destroy(table);
        }
    }

  protected:
    explicit thread_indexed_t(name_t const& name) noexcept : name_(name) { indexed_ = index_(); }
    ~thread_indexed_t() noexcept { unindex(); }

  private:
    // The index holds the records as this base, which they are from the
    // start of their construction; only the finished ones are read.
    static record_t* as_record_(thread_indexed_t* indexed) noexcept { return static_cast<record_t*>(indexed); }

    bool index_() noexcept {
        static_assert(alignof(thread_indexed_t) > mark_k && alignof(table_t) > mark_k,
                      "a record's and a table's addresses must leave the mark's bit clear");
        Py_tss_t* const key = thread_slot<record_t>();
        if (!key)
            return false;
        void* const held = PyThread_tss_get(key);
        if (!held)
            return PyThread_tss_set(key, this) == 0;
        if (table_t* const table = table_t::of(held))
            return table->add(this);
        table_t* const table = table_t::make();
        if (!table)
            return false;
        (void)table->add(static_cast<thread_indexed_t*>(held));
        (void)table->add(this);
        if (PyThread_tss_set(key, table_t::marked(table)) == 0)
            return true;
        table_t::destroy(table);
        return false;
    }

    // The slot tells a table from a record by the low bit of its address,
    // which the alignment of both leaves clear (checked where a record is
    // indexed, the types complete there).
    static constexpr std::uintptr_t mark_k = 1;

    class table_t {
      public:
        static table_t* of(void* held) noexcept {
            auto const address = reinterpret_cast<std::uintptr_t>(held);
            return address & mark_k ? reinterpret_cast<table_t*>(address & ~mark_k) : nullptr;
        }
        static void* marked(table_t* table) noexcept {
            return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(table) | mark_k);
        }

        static table_t* make() noexcept {
            auto* const table = new (std::nothrow) table_t;
            if (!table)
                return nullptr;
            table->slots_ = new (std::nothrow) thread_indexed_t* [std::size_t{1} << first_bits_k]();
            if (table->slots_)
                return table;
            delete table;
            return nullptr;
        }
        static void destroy(table_t* table) noexcept {
            delete[] table->slots_;
            delete table;
        }

        bool empty() const noexcept { return count_ == 0; }

        thread_indexed_t* find(name_t const& name) const noexcept {
            for (std::size_t at = home_(name.hash()); thread_indexed_t* held = slots_[at]; at = next_(at))
                if (held->name_ == name)
                    return held;
            return nullptr;
        }

        // False, the table unchanged, when it cannot grow to take one more.
        bool add(thread_indexed_t* record) noexcept {
            if (2 * (count_ + 1) > capacity_() && !grow_())
                return false;
            place_(record);
            ++count_;
            return true;
        }

        // Moves later records of its run back into the gap it leaves, so
        // that every record stays reachable from its home slot without
        // passing an empty one.
        bool remove(thread_indexed_t const* record) noexcept {
            std::size_t gap = home_(record->name_.hash());
            while (slots_[gap] != record) {
                if (!slots_[gap])
                    return false;
                gap = next_(gap);
            }
            slots_[gap] = nullptr;
            --count_;
            for (std::size_t at = next_(gap); thread_indexed_t* held = slots_[at]; at = next_(at)) {
                std::size_t const home = home_(held->name_.hash());
                bool const stays = gap < at ? gap < home && home <= at : gap < home || home <= at;
                if (stays)
                    continue;
                slots_[gap] = std::exchange(slots_[at], nullptr);
                gap = at;
            }
            return true;
        }

      private:
        static constexpr unsigned first_bits_k = 3;

        std::size_t capacity_() const noexcept { return std::size_t{1} << bits_; }
        std::size_t next_(std::size_t at) const noexcept { return (at + 1) & (capacity_() - 1); }
        std::size_t home_(std::size_t hash) const noexcept {
            static_assert(sizeof(std::size_t) == 8, "a hash's top bits are its 64th down");
            return hash >> (64 - bits_);
        }

        void place_(thread_indexed_t* record) noexcept {
            std::size_t at = home_(record->name_.hash());
            while (slots_[at])
                at = next_(at);
            slots_[at] = record;
        }

        bool grow_() noexcept {
            thread_indexed_t** const old = slots_;
            std::size_t const old_capacity = capacity_();
            auto** const grown = new (std::nothrow) thread_indexed_t* [2 * old_capacity]();
            if (!grown)
                return false;
            slots_ = grown;
            ++bits_;
            for (std::size_t at = 0; at != old_capacity; ++at)
                if (old[at])
                    place_(old[at]);
            delete[] old;
            return true;
        }

        thread_indexed_t** slots_ = nullptr;
        std::size_t count_ = 0;
        unsigned bits_ = first_bits_k;
    };

    name_t const name_;
    bool indexed_ = false;
};

// What a thread keeps that other threads may wait for (a store's hold, a
// group's or a cursor's own lock) across a place where it may be parked: it
// gives each back before it parks, the innermost first, so that what still
// runs at exit (a finaliser, the collector) never waits for a thread that
// will not run again. An entry that could not be listed is not given back.
//
// Each entry lives in the frame that keeps the thing, which the parked
// thread never leaves. That frame's memory cannot be reused by another
// stack while the entry is listed, because no Python code runs on the
// thread meanwhile, so nothing can switch stacks: the spans an entry guards
// only wait for locks, take the interpreter lock back (which runs no Python
// code) and make store calls, and the references those calls drop wait in
// ledger brackets that the callers close after the span (a bracket set aside
// over a wait drains nothing). A span that could run Python code would need
// its entry on the heap (see `thread_listed_t`).
class given_back_if_parked_t : public thread_listed_t<given_back_if_parked_t> {
  public:
    given_back_if_parked_t(void (*give_back)(void*) noexcept, void* argument) noexcept
        : give_back_(give_back), argument_(argument) {}

    static void give_all_back() noexcept {
        for (given_back_if_parked_t* kept = take_all(); kept; kept = kept->outer())
            kept->give_back_(kept->argument_);
    }

  private:
    void (*give_back_)(void*) noexcept;
    void* argument_;
};

// Out of line, so that each call site's handler is one call.
[[noreturn, gnu::cold, gnu::noinline]] inline void park_for_good() noexcept {
    given_back_if_parked_t::give_all_back();
    for (;;)
        pause();
}

// Runs `call`, which may run Python code, under that frame. Nothing else can
// leave the interpreter's C code, and the forced unwind carries no object to
// bind, so the handler takes anything; leaving the handler would end the
// unwind, which the thread library refuses (it aborts), so it never returns.
// With zero-cost exception handling the normal path pays nothing, as long as
// the frame is inlined into its caller: a reference drop stays a decrement.
template <typename call_t>
[[gnu::always_inline]] inline auto call_out(call_t&& call) noexcept -> decltype(call()) {
    static_assert(!std::is_nothrow_invocable_v<call_t&>,
                  "the unwind would end the process in a noexcept frame before reaching the handler");
    try {
        return call();
    } catch (...) {
        park_for_good();
    }
}

// Drops one reference, if any. The last one runs the object's finaliser.
[[gnu::always_inline]] inline void drop(PyObject* object) noexcept {
    call_out([object] { Py_XDECREF(object); });
}

/* ---------------------------------------------------------------------------
 * Give-backs one after another. Giving back what a store held runs
 * finalisers, and a finaliser may call a container that gives back more: a
 * write that prunes kept values, a container it drops, which drops the
 * containers it holds, and so on. Nested one inside another, such give-backs
 * take stack for each level (several frames a level, far more than a dict
 * spends), and the interpreter's trashcan defers only near its recursion
 * limit, which a thread with a small stack never reaches. So what a call
 * gives back while another give-back is under way on the same call stack
 * waits for the outermost one, which runs it once the finaliser that made
 * the call has returned, and so on until nothing waits: a chain of any length
 * takes the stack of one level, however many threads and greenlets give back
 * at once. A ledger's drain waits so with the references it detached, a
 * container of objects with its whole destruction. A container that holds no
 * objects holds no container either, so it ends no deeper than one level and
 * is destroyed at once: it joins no give-back and heads none (what its end
 * may still drop, through its type or what the trashcan put off, makes
 * outermost give-backs of its own). A single reference dropped outside any
 * call, as a dict drops the value it replaces, waits for nothing either.
 *
 * The outermost give-back's record lives as long as that give-back and no
 * longer, and names the call stack it belongs to. Each OS thread keeps one
 * record for its give-backs, one after another (`thread_give_back_t`), so
 * that most give-backs cost no allocation. The finalisers that a give-back
 * runs may switch greenlets, so the records live on the heap: a greenlet
 * switched away from mid-give-back keeps its record while its frames are
 * copied aside, and keeps what it had already taken up. Only give-backs on
 * that greenlet's own call stack join the record. What another greenlet gives
 * back meanwhile runs in a give-back of its own, since the suspended one may
 * never unwind: collected on another thread, it waits for its own thread to
 * switch again, which may never happen; it may outlive its thread; greenlet
 * leaks one it fails to kill, and frees those still suspended, unwound, while
 * the interpreter finalises. A finaliser may also switch the OS thread to
 * another interpreter's thread state, whose give-backs are likewise its own.
 * A give-back that begins while its thread's record is so taken gets a
 * record of its own, indexed by its call stack in thread-specific storage
 * (`indexed_give_back_t`), so that a give-back finds its own at the same cost
 * however many are suspended on its thread. A give-back whose record cannot
 * be made or indexed runs at once, as does one that finds no memory to wait
 * in. After a fork, the child's threads start with empty indexes, and the
 * forking thread keeps the records of its own give-backs, which are still
 * under way there. No module state is involved, so a give-back at the
 * interpreter's end, after the collector has parted the types from their
 * module, waits like any other.
 * ------------------------------------------------------------------------- */
struct container_object_t;

// A call stack as a give-back's record names it: by its thread state and the
// chunk of frame memory (where the interpreter keeps its frames, as laid out
// in 3.13) that holds the give-back's mark. Each call stack has frame memory
// of its own, since frames come and go in their own stack's order: greenlet
// starts each greenlet on fresh memory and swaps it in and out with the rest
// of the greenlet's state, as anything that switches stacks must. The
// give-back takes the mark, one word at the top of its stack's frame memory,
// as a frame of one word would, and gives it back when it returns, so every
// give-back on that stack meanwhile runs in the mark's chunk or in one chained
// after it: a give-back finds its stack's record under the chunk current now
// or one before it, the nearest first, walking back to the first chunk only
// when its stack has no record while another stack of its thread has one. A
// stack with no frame memory at all (a thread that has run no Python code, a
// greenlet whose body is a builtin) has no give-back under way. The name
// costs a few loads and no call, however deep the stack, and needs no
// greenlet.
//
// A name does not make a record its holder's, though: a stack freed with its
// frames still in it never unwinds, and its record stays indexed while its
// frame memory goes back to the interpreter, which may hand the same chunk to
// a later stack of the thread. greenlet frees the greenlets still suspended
// so while the interpreter finalises, and a thread state that ends under them
// leaves them so; its index outlives the interpreter too, into a later
// lifetime in the same process, whose thread states and chunks may sit where
// the old ones did. So a record found under a chunk is its stack's own only
// if the chunk's frames in use hold its mark: the word holding the record's
// own address, where the record says. Chunks come to a stack zeroed from the
// interpreter's arena allocator (fresh pages), and no word of frame memory
// ever holds a record's address but its own mark, so a later stack's frames
// never hold the mark of a record made on another. A record whose mark is not
// there belongs to a stack that will never run again: it leaves the index,
// though its memory stays with that stack's frames, which may still name it.
struct call_stack_t {
    PyThreadState* thread;
    _PyStackChunk const* chunk;

    friend bool operator==(call_stack_t const&, call_stack_t const&) = default;

    // Fibonacci hashing: the product's top bits depend on every bit of the
    // two addresses, which differ mostly in their middle bits.
    std::size_t hash() const noexcept {
        std::uintptr_t const mixed =
            reinterpret_cast<std::uintptr_t>(thread) ^ std::rotl(reinterpret_cast<std::uintptr_t>(chunk), 21);
        return mixed * 0x9e3779b97f4a7c15u;
    }
};

static_assert(PY_VERSION_HEX >= 0x030D0000 && PY_VERSION_HEX < 0x030E0000,
              "a give-back's mark is taken and found in frame memory as 3.13 lays it out");

// The frame memory of the stack running on a thread state, taken and given
// back as the interpreter does for a frame (its own functions for this are
// not exported): from the top of the current chunk, or from a new chunk
// chained after it when that one is full or the stack has none yet, the first
// chunk keeping its first word unused so that it is never given back.
namespace frame_memory {

inline constexpr std::size_t chunk_bytes_k = 16 * 1024;

inline PyObject** take_word(PyThreadState* thread) noexcept {
    if (thread->datastack_top && thread->datastack_limit - thread->datastack_top > 1)
        return thread->datastack_top++;
    PyObjectArenaAllocator arena;
    PyObject_GetArenaAllocator(&arena);
    auto* const chunk = static_cast<_PyStackChunk*>(arena.alloc(arena.ctx, chunk_bytes_k));
    if (!chunk)
        return nullptr;
    _PyStackChunk* const current = thread->datastack_chunk;
    chunk->previous = current;
    chunk->size = chunk_bytes_k;
    chunk->top = 0;
    if (current)
        current->top = static_cast<std::size_t>(thread->datastack_top - &current->data[0]);
    thread->datastack_chunk = chunk;
    thread->datastack_limit = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(chunk) + chunk_bytes_k);
    PyObject** const word = &chunk->data[current ? 0 : 1];
    thread->datastack_top = word + 1;
    return word;
}

// `word` is the top word of the stack's frame memory.
inline void give_back_word(PyThreadState* thread, PyObject** word) noexcept {
    _PyStackChunk* const chunk = thread->datastack_chunk;
    if (word != &chunk->data[0]) {
        thread->datastack_top = word;
        return;
    }
    _PyStackChunk* const previous = chunk->previous;
    thread->datastack_chunk = previous;
    thread->datastack_top = &previous->data[previous->top];
    thread->datastack_limit = reinterpret_cast<PyObject**>(reinterpret_cast<char*>(previous) + previous->size);
    PyObjectArenaAllocator arena;
    PyObject_GetArenaAllocator(&arena);
    arena.free(arena.ctx, chunk, chunk->size);
}

} // namespace frame_memory

// A give-back under way: where its call stack is marked, and what the calls
// nested in its finalisers put off until it goes on.
class give_back_under_way_t {
  public:
    give_back_under_way_t(give_back_under_way_t const&) = delete;
    give_back_under_way_t& operator=(give_back_under_way_t const&) = delete;

    // A container whose destruction (`destroy`) waits for this give-back.
    void wait(container_object_t* container, void (*destroy)(PyObject*) noexcept) noexcept;

    // References whose drop waits for this give-back; one that finds no
    // memory to wait in is dropped at once.
    void wait(basic_vector<PyObject*>&& references) noexcept {
        if (waiting_references_.empty()) {
            waiting_references_ = std::move(references);
            return;
        }
        for (PyObject* object : references)
            wait(object);
    }
    void wait(PyObject* object) noexcept {
        if (failed(waiting_references_.push_back(std::move(object))))
            drop(object);
    }

    // Runs what waits, and what that puts off in turn, until nothing does.
    void run_waiting() noexcept;

  protected:
    give_back_under_way_t() noexcept = default;
    ~give_back_under_way_t() noexcept = default;

    // Takes the mark on the stack running on `thread`; false when there is
    // no memory for it.
    bool mark(PyThreadState* thread) noexcept {
        PyObject** const word = frame_memory::take_word(thread);
        if (word)
            place_mark(thread, word);
        return word != nullptr;
    }
    // `word`, just taken, is the top word of the stack's frame memory.
    void place_mark(PyThreadState* thread, PyObject** word) noexcept {
        thread_ = thread;
        chunk_ = thread->datastack_chunk;
        mark_ = word;
        *word = reinterpret_cast<PyObject*>(this);
    }
    void unmark() noexcept { frame_memory::give_back_word(thread_, mark_); }

    call_stack_t stack() const noexcept { return {thread_, chunk_}; }

    // Whether the chunk's words in use, below `in_use`, hold this record's
    // mark. Only then is the mark read: the chunk that the record names may
    // have gone with its stack.
    bool marked_in_(_PyStackChunk const* chunk, PyObject* const* in_use) const noexcept {
        auto const at = reinterpret_cast<std::uintptr_t>(mark_);
        return at >= reinterpret_cast<std::uintptr_t>(&chunk->data[0]) &&
               at < reinterpret_cast<std::uintptr_t>(in_use) && *mark_ == reinterpret_cast<PyObject const*>(this);
    }

    // The words in use of the chunk before `chunk`, on the same stack.
    static PyObject* const* in_use_before(_PyStackChunk const* chunk) noexcept {
        _PyStackChunk const* const previous = chunk->previous;
        return previous ? &previous->data[previous->top] : nullptr;
    }

  private:
    PyThreadState* thread_ = nullptr;
    _PyStackChunk const* chunk_ = nullptr;
    PyObject** mark_ = nullptr;
    // Linked through `next_to_destroy`, the last to come first.
    container_object_t* waiting_containers_ = nullptr;
    void (*destroy_)(PyObject*) noexcept = nullptr;
    basic_vector<PyObject*> waiting_references_;
};

// The record each OS thread keeps for its give-backs, one after another:
// most give-backs begin on a thread with none under way, and so take no
// memory and touch the thread's index not at all. A give-back that finds it
// in use, by another stack or interpreter of the thread, gets an indexed
// record.
//
// It lives in the thread's own static storage, beside the word that locates
// it, made there on first use and gone with the thread. On the heap, behind a
// POSIX key, it took two cache lines more, which a write that walks a large
// tree between give-backs had pushed out by the next one: such writes cost a
// few hundredths more. The storage is initial-exec, which a module loaded
// into a running process takes from the block the loader keeps spare for
// that, and holds nothing that needs destroying: what waits is empty whenever
// no give-back is under way, and one under way as its thread ends belongs to
// a stack that will never run again, whose references stay.
class thread_give_back_t final : public give_back_under_way_t {
  public:
    static thread_give_back_t& of_this_thread() noexcept;

    bool in_use() const noexcept { return in_use_; }
    // Whether indexed records of this thread's may live, under way or
    // suspended; only then is the index looked at.
    bool indexes() const noexcept { return indexed_ != 0; }

    // Whether it is in use by the stack running on `thread`.
    bool in_use_on(PyThreadState* thread) const noexcept {
        call_stack_t const named = stack();
        if (!in_use_ || named.thread != thread)
            return false;
        PyObject* const* in_use = thread->datastack_top;
        for (_PyStackChunk const* chunk = thread->datastack_chunk; chunk; chunk = chunk->previous) {
            if (chunk == named.chunk)
                return marked_in_(chunk, in_use);
            in_use = in_use_before(chunk);
        }
        return false;
    }

    bool begin(PyThreadState* thread) noexcept {
        in_use_ = mark(thread);
        return in_use_;
    }
    void end() noexcept {
        unmark();
        in_use_ = false;
    }

  private:
    thread_give_back_t() noexcept = default;

    friend class indexed_give_back_t;

    bool in_use_ = false;
    std::size_t indexed_ = 0;
};

struct alignas(64) thread_give_back_slot_t {
    thread_give_back_t* made;
    alignas(thread_give_back_t) unsigned char storage[sizeof(thread_give_back_t)];
};
[[gnu::tls_model("initial-exec")]] inline thread_local thread_give_back_slot_t thread_give_back_slot{};

inline thread_give_back_t& thread_give_back_t::of_this_thread() noexcept {
    thread_give_back_slot_t& slot = thread_give_back_slot;
    if (!slot.made) [[unlikely]]
        slot.made = new (static_cast<void*>(slot.storage)) thread_give_back_t;
    return *slot.made;
}

// The record of a give-back that began while its thread's own record was in
// use, found in the thread's index by its stack's name. The thread's record
// counts those that live.
class indexed_give_back_t final : public give_back_under_way_t,
                                  public thread_indexed_t<indexed_give_back_t, call_stack_t> {
  public:
    // The record of a give-back beginning on the stack running on `thread`,
    // its mark taken; null when there is no memory for either.
    static std::unique_ptr<indexed_give_back_t> begin(PyThreadState* thread, thread_give_back_t& own) noexcept {
        PyObject** const word = frame_memory::take_word(thread);
        if (!word)
            return nullptr;
        std::unique_ptr<indexed_give_back_t> record(new (std::nothrow) indexed_give_back_t(thread, word, own));
        if (!record)
            frame_memory::give_back_word(thread, word);
        return record;
    }

    ~indexed_give_back_t() noexcept {
        unmark();
        --own_.indexed_;
    }

    // The record of the give-back under way on the stack running on
    // `thread`, if any; the records found under its chunks that are not its
    // own leave the index.
    static indexed_give_back_t* on(PyThreadState* thread) noexcept {
        PyObject* const* in_use = thread->datastack_top;
        for (_PyStackChunk const* chunk = thread->datastack_chunk; chunk && any();) {
            indexed_give_back_t* const found = find({thread, chunk});
            if (!found) {
                in_use = in_use_before(chunk);
                chunk = chunk->previous;
            } else if (found->marked_in_(chunk, in_use)) {
                return found;
            } else {
                found->unindex();
            }
        }
        return nullptr;
    }

  private:
    indexed_give_back_t(PyThreadState* thread, PyObject** word, thread_give_back_t& own) noexcept
        : thread_indexed_t(call_stack_t{thread, thread->datastack_chunk}), own_(own) {
        place_mark(thread, word);
        ++own_.indexed_;
    }

    thread_give_back_t& own_;
};

// Runs `give_back()` as the outermost give-back on the stack running on
// `thread`, and then what waits for it; or, while one is under way there,
// has `wait(under_way)` put it off. Without memory for its mark or record,
// it runs at once, and so do the give-backs of the calls in its finalisers,
// nested.
template <typename give_back_t, typename wait_t>
void one_after_another(PyThreadState* thread, give_back_t&& give_back, wait_t&& wait) noexcept {
    thread_give_back_t& own = thread_give_back_t::of_this_thread();
    if (own.in_use_on(thread))
        return wait(static_cast<give_back_under_way_t&>(own));
    if (own.indexes())
        if (indexed_give_back_t* const indexed = indexed_give_back_t::on(thread))
            return wait(static_cast<give_back_under_way_t&>(*indexed));
    if (!own.in_use()) {
        bool const began = own.begin(thread);
        give_back();
        if (!began)
            return;
        own.run_waiting();
        own.end();
        return;
    }
    std::unique_ptr<indexed_give_back_t> const record = indexed_give_back_t::begin(thread, own);
    give_back();
    if (record && record->indexed())
        record->run_waiting();
}

/* ---------------------------------------------------------------------------
 * Owned byte strings. Copy construction is deleted: a copy may fail, so it
 * goes through `copy()` and reports the failure as a status.
 *
 * A lookup may instead borrow the bytes of an interpreter object for the
 * length of one call; only `lookup_key_t` can make such a string, and it
 * hands its key out read-only, so a borrowed string never reaches a store.
 * The mark lives in the size's top bit (no byte string comes near 2^63
 * bytes), so keys stay two words. `copy()` always owns.
 * ------------------------------------------------------------------------- */
class byte_string_t {
  public:
    byte_string_t() noexcept = default;
    byte_string_t(byte_string_t const&) = delete;
    byte_string_t& operator=(byte_string_t const&) = delete;
    byte_string_t(byte_string_t&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    byte_string_t& operator=(byte_string_t&& other) noexcept {
        if (this != &other) {
            release_();
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }
    ~byte_string_t() noexcept { release_(); }

    static expected<byte_string_t> make(char const* bytes, std::size_t size) noexcept {
        byte_string_t made;
        if (size == 0)
            return made;
        made.data_ = static_cast<char*>(::operator new(size, std::nothrow));
        if (!made.data_)
            return status_t::out_of_memory_heap_k;
        std::memcpy(made.data_, bytes, size);
        made.size_ = size;
        return made;
    }

    expected<byte_string_t> copy() const noexcept { return make(data_, size()); }

    char const* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_ & ~borrowed_bit_k; }
    std::string_view view() const noexcept { return {data_ ? data_ : "", size()}; }

    // Bytes compare as unsigned, so UTF-8 text orders by code point.
    friend bool operator<(byte_string_t const& a, byte_string_t const& b) noexcept {
        std::size_t const a_size = a.size();
        std::size_t const b_size = b.size();
        std::size_t const common = a_size < b_size ? a_size : b_size;
        int const order = common ? std::memcmp(a.data_, b.data_, common) : 0;
        return order < 0 || (order == 0 && a_size < b_size);
    }
    friend bool operator==(byte_string_t const& a, byte_string_t const& b) noexcept {
        std::size_t const size = a.size();
        return size == b.size() && (size == 0 || std::memcmp(a.data_, b.data_, size) == 0);
    }

  private:
    friend class lookup_key_t;

    static constexpr std::size_t borrowed_bit_k = std::size_t{1} << 63;

    static byte_string_t borrowed(char const* bytes, std::size_t size) noexcept {
        byte_string_t made;
        if (size == 0)
            return made;
        made.data_ = const_cast<char*>(bytes);
        made.size_ = size | borrowed_bit_k;
        return made;
    }

    void release_() noexcept {
        if (data_ && !(size_ & borrowed_bit_k))
            ::operator delete(data_, std::nothrow);
        data_ = nullptr;
        size_ = 0;
    }

    char* data_ = nullptr;
    std::size_t size_ = 0;
};

struct utf8_t {
    byte_string_t text;

    utf8_t() noexcept = default;
    explicit utf8_t(byte_string_t&& bytes) noexcept : text(std::move(bytes)) {}
    expected<utf8_t> copy() const noexcept {
        expected<byte_string_t> bytes = text.copy();
        if (!bytes)
            return bytes.status();
        return utf8_t(std::move(*bytes));
    }
    friend bool operator<(utf8_t const& a, utf8_t const& b) noexcept { return a.text < b.text; }
    friend bool operator==(utf8_t const& a, utf8_t const& b) noexcept { return a.text == b.text; }
};

struct bytes_t {
    byte_string_t data;

    bytes_t() noexcept = default;
    explicit bytes_t(byte_string_t&& bytes) noexcept : data(std::move(bytes)) {}
    expected<bytes_t> copy() const noexcept {
        expected<byte_string_t> bytes = data.copy();
        if (!bytes)
            return bytes.status();
        return bytes_t(std::move(*bytes));
    }
    friend bool operator<(bytes_t const& a, bytes_t const& b) noexcept { return a.data < b.data; }
    friend bool operator==(bytes_t const& a, bytes_t const& b) noexcept { return a.data == b.data; }
};

/* ---------------------------------------------------------------------------
 * Keys. The alternative's index is the store's `key_type_t`.
 * ------------------------------------------------------------------------- */
enum class key_type_t : std::uint8_t {
    i64_k = 0,
    u64_k = 1,
    str_k = 2,
    bytes_k = 3,
};

struct key_variant_t {
    std::variant<std::int64_t, std::uint64_t, utf8_t, bytes_t> value;

    key_variant_t() noexcept = default;
    explicit key_variant_t(std::int64_t integer) noexcept : value(std::in_place_index<0>, integer) {}
    explicit key_variant_t(std::uint64_t integer) noexcept : value(std::in_place_index<1>, integer) {}
    explicit key_variant_t(utf8_t&& text) noexcept : value(std::in_place_index<2>, std::move(text)) {}
    explicit key_variant_t(bytes_t&& bytes) noexcept : value(std::in_place_index<3>, std::move(bytes)) {}
    key_variant_t(key_variant_t&&) noexcept = default;
    key_variant_t& operator=(key_variant_t&&) noexcept = default;
    key_variant_t(key_variant_t const&) = delete;
    key_variant_t& operator=(key_variant_t const&) = delete;

    std::uint64_t index() const noexcept { return value.index(); }
    expected<key_variant_t> copy() const noexcept;

    friend bool operator==(key_variant_t const& a, key_variant_t const& b) noexcept { return a.value == b.value; }
};

/* ---------------------------------------------------------------------------
 * The release ledger and object values.
 * ------------------------------------------------------------------------- */
class releases_t;

// One owned reference to an interpreter object, given back through the
// ledger of the container whose store holds it.
struct object_t {
    PyObject* held = nullptr;
    releases_t* releases = nullptr;

    object_t() noexcept = default;
    object_t(PyObject* borrowed, releases_t* ledger) noexcept : held(Py_XNewRef(borrowed)), releases(ledger) {}
    object_t(object_t const& other) noexcept : held(Py_XNewRef(other.held)), releases(other.releases) {}
    object_t(object_t&& other) noexcept
        : held(std::exchange(other.held, nullptr)), releases(std::exchange(other.releases, nullptr)) {}
    object_t& operator=(object_t const& other) noexcept {
        if (this == &other)
            return *this;
        PyObject* const previous = held;
        releases_t* const previous_ledger = releases;
        held = Py_XNewRef(other.held);
        releases = other.releases;
        give_back(previous, previous_ledger);
        return *this;
    }
    object_t& operator=(object_t&& other) noexcept {
        std::swap(held, other.held);
        std::swap(releases, other.releases);
        return *this;
    }
    ~object_t() noexcept { give_back(std::exchange(held, nullptr), releases); }

  private:
    static void give_back(PyObject* object, releases_t* ledger) noexcept;
};

// A container's ledger of references dropped while its store calls are in
// flight. The last call to leave drops them, after its store locks are gone,
// so a finaliser that re-enters the container finds it unlocked.
class releases_t {
  public:
    releases_t() noexcept = default;
    releases_t(releases_t const&) = delete;
    releases_t& operator=(releases_t const&) = delete;
    ~releases_t() noexcept {
        while (has_recorded_())
            drain_();
    }

    void lock_shared() noexcept { calls_in_flight_.fetch_add(1, std::memory_order_acq_rel); }
    void unlock_shared() noexcept {
        if (calls_in_flight_.fetch_sub(1, std::memory_order_acq_rel) == 1)
            drain_();
    }
    bool armed() const noexcept { return calls_in_flight_.load(std::memory_order_acquire) != 0; }

    // A bracket kept open across a wait for another store, in which its
    // thread touches none of this container's values, is set aside for the
    // wait: uncounted, it keeps nothing that other calls give back meanwhile
    // (the last of them to leave drops it, on its own thread) and drains
    // nothing itself, since its thread may hold locks a finaliser needs. What
    // is recorded when the count so falls to nothing waits for the next last
    // leave, at the latest the kept bracket's own close once taken up again.
    void set_aside() noexcept { calls_in_flight_.fetch_sub(1, std::memory_order_acq_rel); }
    void take_up() noexcept { calls_in_flight_.fetch_add(1, std::memory_order_acq_rel); }

    // Keeps the reference until the last call leaves. When the buffer cannot
    // grow, a small fixed reserve keeps it without allocating: the caller may
    // hold a store lock, so dropping it here could re-enter and deadlock.
    status_t record(PyObject* object) noexcept {
        unique_lock guard(guard_);
        if (failed(recorded_.push_back(std::move(object)))) {
            if (reserved_ == reserve_k)
                return status_t::out_of_memory_heap_k;
            reserve_[reserved_++] = object;
        }
        holding_.store(true, std::memory_order_release);
        return status_t::success_k;
    }

  private:
    static constexpr std::size_t reserve_k = 32;

    bool has_recorded_() noexcept {
        unique_lock guard(guard_);
        return !recorded_.empty() || reserved_ != 0;
    }

    // Every call pays for this look when it leaves: a ledger that holds
    // nothing answers from one load, without its lock or a call. A reference
    // recorded during a call is seen here: the recorder's own leave (a
    // release) comes before the last leave (an acquire).
    void drain_() noexcept {
        if (holding_.load(std::memory_order_acquire))
            drain_held_();
    }
    // The rest of the drain (releases.cpp).
    void drain_held_() noexcept;

    std::atomic<std::uint64_t> calls_in_flight_{0};
    std::atomic<bool> holding_{false};
    spin_shared_mutex_t guard_;
    basic_vector<PyObject*> recorded_;
    std::size_t reserved_ = 0;
    PyObject* reserve_[reserve_k];
};

inline void object_t::give_back(PyObject* object, releases_t* ledger) noexcept {
    if (!object)
        return;
    if (ledger && ledger->armed()) {
        // A reference neither buffer can keep is leaked on purpose: dropping it
        // here could run a finaliser under a lock this thread holds.
        (void)ledger->record(object);
        return;
    }
    drop(object);
}

/* ---------------------------------------------------------------------------
 * Values: six scalar alternatives and the object reference.
 * ------------------------------------------------------------------------- */
struct value_variant_t {
    std::variant<std::int64_t, std::uint64_t, double, bool, utf8_t, bytes_t, object_t> value;

    value_variant_t() noexcept = default;
    explicit value_variant_t(std::int64_t integer) noexcept : value(std::in_place_index<0>, integer) {}
    explicit value_variant_t(std::uint64_t integer) noexcept : value(std::in_place_index<1>, integer) {}
    explicit value_variant_t(double real) noexcept : value(std::in_place_index<2>, real) {}
    explicit value_variant_t(bool truth) noexcept : value(std::in_place_index<3>, truth) {}
    explicit value_variant_t(utf8_t&& text) noexcept : value(std::in_place_index<4>, std::move(text)) {}
    explicit value_variant_t(bytes_t&& bytes) noexcept : value(std::in_place_index<5>, std::move(bytes)) {}
    explicit value_variant_t(object_t&& object) noexcept : value(std::in_place_index<6>, std::move(object)) {}
    value_variant_t(value_variant_t&&) noexcept = default;
    value_variant_t& operator=(value_variant_t&&) noexcept = default;
    value_variant_t(value_variant_t const&) = delete;
    value_variant_t& operator=(value_variant_t const&) = delete;

    std::uint64_t index() const noexcept { return value.index(); }
    bool holds_object() const noexcept { return value.index() == 6; }
    // Giving an object back may run its finaliser.
    bool destroys_with_effects() const noexcept { return holds_object(); }
    expected<value_variant_t> copy() const noexcept;
};

inline expected<key_variant_t> key_variant_t::copy() const noexcept {
    switch (value.index()) {
    case 0: return key_variant_t(std::get<0>(value));
    case 1: return key_variant_t(std::get<1>(value));
    case 2: {
        expected<utf8_t> text = std::get<2>(value).copy();
        if (!text)
            return text.status();
        return key_variant_t(std::move(*text));
    }
    default: {
        expected<bytes_t> bytes = std::get<3>(value).copy();
        if (!bytes)
            return bytes.status();
        return key_variant_t(std::move(*bytes));
    }
    }
}

inline expected<value_variant_t> value_variant_t::copy() const noexcept {
    switch (value.index()) {
    case 0: return value_variant_t(std::get<0>(value));
    case 1: return value_variant_t(std::get<1>(value));
    case 2: return value_variant_t(std::get<2>(value));
    case 3: return value_variant_t(std::get<3>(value));
    case 4: {
        expected<utf8_t> text = std::get<4>(value).copy();
        if (!text)
            return text.status();
        return value_variant_t(std::move(*text));
    }
    case 5: {
        expected<bytes_t> bytes = std::get<5>(value).copy();
        if (!bytes)
            return bytes.status();
        return value_variant_t(std::move(*bytes));
    }
    default: return value_variant_t(object_t(std::get<6>(value)));
    }
}

// A key for one lookup (find, contains, erase): text and bytes are borrowed
// from the interpreter object it was converted from, which the caller keeps
// alive for the call (the UTF-8 form of a str is cached in the object), so a
// hit allocates nothing. The key is handed out read-only and the type neither
// copies nor moves, so it can never be moved into a store: writes convert an
// owned key with `key_from_python`.
class lookup_key_t {
  public:
    lookup_key_t() noexcept = default;
    lookup_key_t(lookup_key_t const&) = delete;
    lookup_key_t& operator=(lookup_key_t const&) = delete;

    key_variant_t const& get() const noexcept { return key_; }

    // False with the interpreter's exception set, as `key_from_python`.
    static bool from_python(PyObject* object, key_ops_t const* ops, lookup_key_t& result) noexcept;

  private:
    void borrow_text(char const* text, std::size_t size) noexcept {
        key_ = key_variant_t(utf8_t(byte_string_t::borrowed(text, size)));
    }
    void borrow_bytes(char const* data, std::size_t size) noexcept {
        key_ = key_variant_t(bytes_t(byte_string_t::borrowed(data, size)));
    }

    key_variant_t key_;
};

using entry_t = mapping<key_variant_t, value_variant_t>;
using entries_t = basic_vector<entry_t, default_allocator<entry_t>>;

// Whoever receives the entry a removing call (`erase`, `pop_smallest`) is
// about to take out of its store. `take` runs under the store's lock, before
// anything is removed; a failing status refuses the removal: the entry stays
// and the call answers that status. So an answer that cannot be made never
// costs the entry. `value` is null for a set. What `take` keeps it keeps in
// its own storage, and it drops nothing there: the store's lock is held.
class entry_taker_t {
  public:
    virtual ~entry_taker_t() = default;
    virtual status_t take(key_variant_t const& key, value_variant_t const* value) noexcept = 0;
};

// Keeps a copy of the entry; a copy that cannot be made refuses the removal.
// `entry` must hold no object when the call starts. Defined with the bridge
// (store_ops_entries.cpp), which the module and the bridge's tests both link.
class entry_copy_t final : public entry_taker_t {
  public:
    entry_t entry;

    status_t take(key_variant_t const& key, value_variant_t const* value) noexcept override;
};

/* ---------------------------------------------------------------------------
 * Key operations: one static record per layout. Sorted and partitioned stores
 * receive the layout as two function pointers; hash tables dispatch on the
 * key's own alternative.
 * ------------------------------------------------------------------------- */
using key_less_fn_t = bool (*)(key_variant_t const&, key_variant_t const&) noexcept;
using key_hash_fn_t = std::uint64_t (*)(key_variant_t const&) noexcept;

struct key_ops_t {
    key_type_t type;
    char const* name;
    key_less_fn_t less;
    key_hash_fn_t hash;
};

extern key_ops_t const key_ops_i64;
extern key_ops_t const key_ops_u64;
extern key_ops_t const key_ops_str;
extern key_ops_t const key_ops_bytes;

/* ---------------------------------------------------------------------------
 * The operation table. A null slot is one the kind does not offer; the
 * front end never calls it.
 * ------------------------------------------------------------------------- */
enum class value_mode_t : std::uint8_t { scalars_k = 0, objects_k = 1 };
enum class isolation_choice_t : std::uint8_t { monotonic_k = 0, snapshot_k = 1, serializable_k = 2, strict_serializable_k = 3 };
enum class sharing_choice_t : std::uint8_t { locked_k = 0, partitioned_k = 1 };
enum class core_t : std::uint8_t { sorted_k = 0, hashed_k = 1 };

// One step of a commit that several stores make as one (see
// `transaction_commit_step`): take the store's commit hold, waiting for it or
// only if it is free at once; validate and publish under it; release it;
// finish once every hold is released. A reset at one cut with other stores
// runs under the store's whole hold (`store_hold_step`) instead.
enum class commit_step_t : std::uint8_t { hold_k, try_hold_k, validate_k, publish_k, release_k, finish_k, reset_held_k };

struct store_ops_t {
    isolation_t isolation;
    char const* isolation_name;
    char const* sharing_name;
    bool is_associative;
    bool is_ordered;

    expected<void*> (*make)(key_ops_t const*) noexcept;
    void (*destroy)(releases_t&, void* store) noexcept;
    std::uint64_t (*size)(void* store) noexcept;
    status_t (*clear)(releases_t&, void* store) noexcept;
    expected<bool> (*contains)(void* store, key_variant_t const&) noexcept;
    expected<value_variant_t> (*find)(releases_t&, void* store, key_variant_t const&) noexcept;
    status_t (*upsert)(releases_t&, void* store, key_variant_t&&, value_variant_t*) noexcept;
    status_t (*upsert_entries)(releases_t&, void* store, entry_t*, std::uint64_t count) noexcept;
    status_t (*upsert_members)(releases_t&, void* store, key_variant_t*, std::uint64_t count) noexcept;
    // A removal hands the entry to `taker` first (null: to nobody).
    status_t (*erase)(releases_t&, void* store, key_variant_t const&, entry_taker_t* taker) noexcept;
    status_t (*pop_smallest)(releases_t&, void* store, entry_taker_t& taker) noexcept;
    status_t (*set_algebra)(releases_t&, void* first, void* second, void* result, algebra_t) noexcept;
    expected<void*> (*cursor_make)(void* store, key_variant_t const* start, key_variant_t const* stop) noexcept;
    void (*cursor_destroy)(releases_t&, void* walk) noexcept;
    // true: a key (and for maps its value) was handed out; false: the walk is
    // over; a failure: a copy was refused and the same step may be retried.
    // `*value_out` must hold no object when the step starts.
    expected<bool> (*cursor_next)(void* walk, key_variant_t& key_out, value_variant_t* value_out) noexcept;
    expected<bool> (*is_subset)(void* first, void* second) noexcept;
    expected<bool> (*is_disjoint)(void* first, void* second) noexcept;
    // True when the key was missing and `value` went in; false when it was
    // present, with a copy of its value in `present` (which must hold no
    // object when the call starts).
    expected<bool> (*insert_if_missing)(releases_t&, void* store, key_variant_t const&, value_variant_t&& value,
                                        value_variant_t& present) noexcept;
    status_t (*erase_range)(releases_t&, void* store, key_variant_t const* start, key_variant_t const* stop) noexcept;
    int (*visit_values)(void* store, visitproc, void*) noexcept;
    expected<void*> (*transaction_make)(void* store) noexcept;
    void (*transaction_destroy)(releases_t&, void* transaction) noexcept;
    expected<bool> (*transaction_contains)(void* transaction, key_variant_t const&) noexcept;
    expected<value_variant_t> (*transaction_find)(releases_t&, void* transaction, key_variant_t const&) noexcept;
    status_t (*transaction_upsert)(releases_t&, void* transaction, key_variant_t&&, value_variant_t*) noexcept;
    status_t (*transaction_erase)(releases_t&, void* transaction, key_variant_t const&) noexcept;
    status_t (*transaction_watch)(void* transaction, key_variant_t const&) noexcept;
    status_t (*transaction_scan)(releases_t&, void* transaction, key_variant_t const* start, key_variant_t const* stop,
                                 std::uint64_t limit, entries_t& results) noexcept;
    status_t (*transaction_erase_range)(releases_t&, void* transaction, key_variant_t const* start,
                                        key_variant_t const* stop) noexcept;
    status_t (*transaction_stage)(releases_t&, void* transaction) noexcept;
    status_t (*transaction_commit)(releases_t&, void* transaction) noexcept;
    status_t (*transaction_rollback)(releases_t&, void* transaction) noexcept;
    status_t (*transaction_reset)(releases_t&, void* transaction) noexcept;
    // The caller holds the container's ledger bracket across every step.
    status_t (*transaction_commit_step)(void* transaction, commit_step_t) noexcept;
    // The whole store, for opening or resetting transactions of several
    // stores at one cut: `hold_k`, `try_hold_k` (which answers
    // `operation_would_block_k` and holds nothing when the store is taken) or
    // `release_k`.
    status_t (*store_hold_step)(void* store, commit_step_t) noexcept;
    // `transaction_make` under the caller's whole hold.
    expected<void*> (*transaction_make_held)(void* store) noexcept;
};

store_ops_t const* hashed_store_ops_for(isolation_choice_t, sharing_choice_t, bool associative) noexcept;
store_ops_t const* sorted_store_ops_for(isolation_choice_t, sharing_choice_t, bool associative) noexcept;

inline store_ops_t const* store_ops_for(core_t core, isolation_choice_t isolation, sharing_choice_t sharing,
                                        bool associative) noexcept {
    switch (core) {
    case core_t::sorted_k: return sorted_store_ops_for(isolation, sharing, associative);
    case core_t::hashed_k: return hashed_store_ops_for(isolation, sharing, associative);
    }
    return nullptr;
}

struct module_state_t {
    // Creation counter of containers: the canonical order in which a
    // transaction over several containers visits them.
    std::atomic<std::uint64_t> next_ordinal;
    PyObject* sorted_map_type;
    PyObject* sorted_set_type;
    PyObject* hash_map_type;
    PyObject* hash_set_type;
    PyObject* transaction_type;
    PyObject* view_type;
    PyObject* cursor_type;
    PyObject* keys_view_type;
    PyObject* values_view_type;
    PyObject* items_view_type;
    PyObject* error;
    PyObject* conflict_error;
    PyObject* write_conflict_error;
    PyObject* read_conflict_error;
    PyObject* phantom_conflict_error;
    PyObject* duplicate_key_error;
    PyObject* state_error;
};

// The interpreter zero-fills the state; an atomic counter must be usable from
// a zero-filled block without construction.
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);
static_assert(sizeof(std::atomic<std::uint64_t>) == sizeof(std::uint64_t));

/* ---------------------------------------------------------------------------
 * The front end: the container object, a transaction's share of one
 * container, the conversions at the interpreter boundary, the one mapping from
 * statuses to exceptions and the one rule for the interpreter lock around a
 * store call. Everything here runs with the interpreter lock held unless its
 * comment says otherwise.
 * ------------------------------------------------------------------------- */

// One owned reference. Every early return releases it; `release()` hands the
// reference on to a caller.
class ref_t {
  public:
    ref_t() noexcept = default;
    explicit ref_t(PyObject* owned) noexcept : object_(owned) {}
    ref_t(ref_t&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
    ref_t& operator=(ref_t&& other) noexcept {
        reset(std::exchange(other.object_, nullptr));
        return *this;
    }
    ref_t(ref_t const&) = delete;
    ref_t& operator=(ref_t const&) = delete;
    ~ref_t() noexcept { drop(object_); }

    static ref_t borrowed(PyObject* object) noexcept { return ref_t(Py_XNewRef(object)); }

    PyObject* get() const noexcept { return object_; }
    PyObject* release() noexcept { return std::exchange(object_, nullptr); }
    void reset(PyObject* owned = nullptr) noexcept { drop(std::exchange(object_, owned)); }
    explicit operator bool() const noexcept { return object_ != nullptr; }

  private:
    PyObject* object_ = nullptr;
};

// The object of all four container types. `releases` sits at a fixed address
// for the container's life: object values and participants point at it.
struct container_object_t {
    PyObject_HEAD
    key_ops_t const* ops;
    store_ops_t const* store_ops;
    void* store;
    releases_t releases;
    std::uint64_t ordinal;
    value_mode_t mode;
    // Links a container whose destruction waits for the give-back under way
    // on its call stack (`give_back_under_way_t`); null otherwise.
    container_object_t* next_to_destroy;
};

inline void give_back_under_way_t::wait(container_object_t* container, void (*destroy)(PyObject*) noexcept) noexcept {
    container->next_to_destroy = std::exchange(waiting_containers_, container);
    destroy_ = destroy;
}

inline void give_back_under_way_t::run_waiting() noexcept {
    for (;;) {
        if (container_object_t* const next = waiting_containers_) {
            waiting_containers_ = std::exchange(next->next_to_destroy, nullptr);
            destroy_(reinterpret_cast<PyObject*>(next));
            continue;
        }
        if (waiting_references_.empty())
            return;
        basic_vector<PyObject*> const due = std::move(waiting_references_);
        for (PyObject* object : due)
            drop(object);
    }
}

// One container's share of a transaction. `store` is the container's store,
// which a group holds whole to open or reset its transactions at one cut.
struct participant_t {
    store_ops_t const* table;
    void* transaction;
    key_ops_t const* ops;
    releases_t* releases;
    value_mode_t mode;
    void* store;
};

inline container_object_t* as_container(PyObject* object) noexcept {
    return reinterpret_cast<container_object_t*>(object);
}

// Conversions. Each answers false (or null) with the interpreter's exception
// set; the messages are the users' contract and live once, in shared.cpp.
key_ops_t const* key_ops_from_python(PyObject* choice) noexcept;
bool value_mode_from_python(PyObject* choice, value_mode_t& mode) noexcept;
bool own_bytes(char const* source, Py_ssize_t length, byte_string_t& result) noexcept;
bool key_from_python(PyObject* object, key_ops_t const* ops, key_variant_t& result) noexcept;
bool value_from_python(PyObject* object, value_mode_t mode, releases_t& releases, value_variant_t& result) noexcept;
// The arguments of a `scan` call; `start` and `stop` come back borrowed (or
// null), `limit` is -1 when not given. The caller presets all three.
bool window_from_python(char const* name, PyObject* const* args, Py_ssize_t count, PyObject* keywords,
                        PyObject*& start, PyObject*& stop, Py_ssize_t& limit) noexcept;
// One element of an `update()` argument as a fast sequence of exactly two
// items; `refusal` is the message for an element that is no sequence.
ref_t update_pair_from_python(PyObject* element, char const* refusal) noexcept;
// Where a lookup may answer "absent" (`in`, `pop` with a default,
// `isdisjoint`), after a key failed to convert: true, with the exception
// cleared, when the object cannot be a key of this layout at all (a wrong
// type or an integer out of range); false when the conversion itself failed
// (memory, a str with no UTF-8 form), which stays raised.
bool clear_if_not_a_key() noexcept;
PyObject* key_to_python(key_variant_t const& key) noexcept;
PyObject* value_to_python(value_variant_t const& value) noexcept;
PyObject* pair_to_python(key_variant_t const& key, value_variant_t const& value) noexcept;

// 0 for success; otherwise raises the status's exception, carrying `key` (the
// user's own object, or null) where the status names a key, and answers -1.
[[gnu::cold]] int raise_status(module_state_t const* state, status_t status, PyObject* key) noexcept;
inline int raise_for(module_state_t const* state, status_t status, PyObject* key) noexcept {
    return succeeded(status) ? 0 : raise_status(state, status, key);
}
// Raises `message` as `exception`, one of the module's own; answers -1.
int raise_own(PyObject* exception, char const* message) noexcept;

// The part of the type's qualified name after its last dot.
char const* class_name_of(PyObject* object) noexcept;

// Takes the interpreter lock back for a thread that gave it up; every re-take
// in the module goes through here, a call out (see `call_out`). Inline, so
// that the bridge's own waits (a group commit's) link without the rest of the
// module.
inline void take_interpreter_back(PyThreadState* saved) noexcept {
    call_out([saved] { PyEval_RestoreThread(saved); });
}

// Whether this thread holds its interpreter's lock: a thread that gave it up
// has no current thread state until it takes it back.
inline bool holds_interpreter_lock() noexcept { return PyThreadState_GetUnchecked() != nullptr; }

// Releases the interpreter lock for the scope; takes it back on exit.
class interpreter_unlocked_t {
  public:
    interpreter_unlocked_t() noexcept : saved_(PyEval_SaveThread()) {}
    ~interpreter_unlocked_t() noexcept { take_interpreter_back(saved_); }
    interpreter_unlocked_t(interpreter_unlocked_t const&) = delete;
    interpreter_unlocked_t& operator=(interpreter_unlocked_t const&) = delete;

    PyThreadState* thread_state() const noexcept { return saved_; }

  private:
    PyThreadState* saved_;
};

// True when the calling thread is the only thread state of its interpreter.
// Store locks are taken only by threads attached to the interpreter whose
// containers they guard, so then no other thread can hold one of them: a
// store call cannot wait on anyone, and nobody waits for the interpreter lock
// while it runs. Releasing and re-taking the lock would be pure cost (about
// as much as a point lookup). A thread that starts later must first take the
// interpreter lock, so it cannot appear during a call made under it.
inline bool sole_thread_of_interpreter() noexcept {
    PyThreadState* const current = PyThreadState_GetUnchecked();
    PyThreadState* const head = PyInterpreterState_ThreadHead(PyThreadState_GetInterpreter(current));
    return head == current && PyThreadState_Next(head) == nullptr;
}

// Keeps the interpreter lock through a store call and gives it up only if the
// call would have to wait (a contended store lock, an unpublished commit
// stamp), through the core's one-shot blocking hook; it is taken back when
// the scope ends. Most point calls finish in well under a microsecond, and
// handing the interpreter lock to another thread and back costs more than
// that: with several threads, releasing it around every call made them
// slower together than one thread alone. Holding it can never deadlock: a
// thread that holds a store lock never waits for the interpreter lock (object
// mode takes the interpreter lock first; scalar calls never need it). The
// hook, kept per OS thread, points into this scope's frame, so it is set only
// over calls that run no Python code (scalar calls, and object-mode ones only
// until `reclaim()`): no stack switch can reuse that frame while it is set.
class interpreter_released_on_block_t {
  public:
    interpreter_released_on_block_t() noexcept : previous_(before_blocking) {
        before_blocking = {&release_, this};
    }
    ~interpreter_released_on_block_t() noexcept {
        before_blocking = previous_;
        if (saved_)
            take_interpreter_back(saved_);
    }
    interpreter_released_on_block_t(interpreter_released_on_block_t const&) = delete;
    interpreter_released_on_block_t& operator=(interpreter_released_on_block_t const&) = delete;

    // From here on the interpreter lock is held and stays held.
    void reclaim() noexcept {
        before_blocking = previous_;
        if (saved_)
            take_interpreter_back(std::exchange(saved_, nullptr));
    }

  private:
    static void release_(void* self) noexcept {
        static_cast<interpreter_released_on_block_t*>(self)->saved_ = PyEval_SaveThread();
    }

    blocking_hook_t previous_;
    PyThreadState* saved_ = nullptr;
};

// Whether a call is over at once (a point operation, one step) or walks or
// writes many entries (a batch, a clear, a window erase, set algebra), for
// which the interpreter's other threads should run meanwhile.
enum class call_length_t : std::uint8_t { brief_k, long_k };

// The one rule for the interpreter lock around a store call: a call that may
// create or drop references to stored objects keeps it (object mode); a brief
// call keeps it unless it would wait; a long one lets the interpreter's other
// threads run, when there are any. `operation` must not touch the interpreter
// in scalar mode, and raises nothing: it returns what the slot answered and
// the caller converts after the lock is back.
template <typename operation_t>
auto run_over_values(value_mode_t mode, operation_t&& operation,
                     call_length_t length = call_length_t::brief_k) noexcept {
    if (mode == value_mode_t::objects_k)
        return operation();
    if (length == call_length_t::long_k && !sole_thread_of_interpreter()) {
        interpreter_unlocked_t unlocked;
        return operation();
    }
    interpreter_released_on_block_t released;
    return operation();
}

// The locked form, for objects with their own lock (cursors, transactions):
// that lock is never waited for while the interpreter lock is held, and in
// object mode the interpreter lock is held for the store call itself.
template <typename operation_t>
auto run_over_values(spin_shared_mutex_t& lock, value_mode_t mode, operation_t&& operation) noexcept {
    interpreter_released_on_block_t released;
    unique_lock guard(lock);
    if (mode != value_mode_t::objects_k)
        return operation();
    // Here, and wherever the operation gives the interpreter lock up and
    // takes it back, the object's lock is held while the thread asks for it.
    // The operation runs no Python code: its callers keep the ledgers of the
    // containers it reaches bracketed until after this returns.
    given_back_if_parked_t const kept(
        [](void* held) noexcept { static_cast<spin_shared_mutex_t*>(held)->unlock(); }, &lock);
    released.reclaim();
    return operation();
}

// The ten type specs. The container specs live in container.cpp;
// `_Cursor` and the three views in shared.cpp; `Transaction` and `Participant`
// in transactions.cpp.
extern PyType_Spec sorted_map_spec;
extern PyType_Spec sorted_set_spec;
extern PyType_Spec hash_map_spec;
extern PyType_Spec hash_set_spec;
extern PyType_Spec transaction_spec;
extern PyType_Spec view_spec;
extern PyType_Spec cursor_spec;
extern PyType_Spec keys_view_spec;
extern PyType_Spec values_view_spec;
extern PyType_Spec items_view_spec;

// `transaction()` on each container type, attached by module start-up, and
// the module's `transaction(*stores)`; both live in transactions.cpp.
extern PyMethodDef transaction_definition;
PyObject* container_transaction(PyObject* self, PyObject* ignored);
PyObject* module_transaction(PyObject* module, PyObject* const* args, Py_ssize_t count);

PyModuleDef* tavrix_module_def() noexcept;

module_state_t* state_of(PyObject* module) noexcept;
module_state_t* state_of_heap_type(PyTypeObject* type) noexcept;
module_state_t* state_of_type(PyObject* object) noexcept;
bool is_container(module_state_t const* state, PyObject* object) noexcept;

// A fast-call function stored in a method record, whose field has the generic
// method type.
template <typename F>
PyCFunction as_pycfunction(F function) noexcept {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// Further front-end declarations follow in delimited blocks, one per unit
// (cursor and views; transactions), appended below this line.

/* ---- cursor and views (shared.cpp) ---------------------------------------- */
// What each step of a walk hands out.
enum class cursor_yields_t : std::uint8_t { keys_k = 0, values_k = 1, items_k = 2 };

// A new `_Cursor` over the sorted container's keys in [start, stop) (a null
// bound leaves that side open), yielding at most `limit` entries (-1: no
// limit); null with an exception set on failure.
PyObject* cursor_new(module_state_t const* state, PyObject* container, cursor_yields_t yields,
                     key_variant_t const* start, key_variant_t const* stop, Py_ssize_t limit) noexcept;
// A new `KeysView`, `ValuesView` or `ItemsView` of the sorted map.
PyObject* mapping_view_new(module_state_t const* state, PyObject* container, cursor_yields_t yields) noexcept;
/* ---- end of cursor and views ---------------------------------------------- */

} // namespace zephlon::tavrix::py
