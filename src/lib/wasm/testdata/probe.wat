;; The probe the engine's tests run under both back ends.
(module
  (memory (export "memory") 1)
  (func (export "add") (param i32 i32) (result i32)
    local.get 0 local.get 1 i32.add)
  (func (export "add64") (param i64 i64) (result i64)
    local.get 0 local.get 1 i64.add)
  (func (export "nothing") (param i32))
  (func (export "half") (param f32) (result f32)
    local.get 0 f32.const 0.5 f32.mul)
  ;; Loops forever without a call.
  (func (export "spin")
    (loop $l (br $l)))
  ;; The sum 1 + 2 + ... + n, a loop that runs a while.
  (func (export "sum") (param i32) (result i64)
    (local $acc i64)
    (block $done
      (loop $l
        (br_if $done (i32.eqz (local.get 0)))
        (local.set $acc (i64.add (local.get $acc) (i64.extend_i32_u (local.get 0))))
        (local.set 0 (i32.sub (local.get 0) (i32.const 1)))
        (br $l)))
    local.get $acc)
  (func $recurse (export "recurse") (param i32) (result i32)
    (call $recurse (i32.add (local.get 0) (i32.const 1))))
  (func (export "boom")
    unreachable)
  (func (export "load") (param i32) (result i32)
    local.get 0 i32.load)
  (func (export "store") (param i32 i32)
    local.get 0 local.get 1 i32.store)
  (func (export "grow") (param i32) (result i32)
    local.get 0 memory.grow)
  ;; Grows one page at a time until refused; answers the pages reached.
  (func (export "grow_all") (result i32)
    (block $refused
      (loop $l
        (br_if $refused (i32.eq (memory.grow (i32.const 1)) (i32.const -1)))
        (br $l)))
    memory.size)
)
