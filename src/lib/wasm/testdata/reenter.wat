;; Host functions that call back into their caller: through the function
;; table (the host's "table" import calls element $0 with $1) and by name
;; (the host's "count" import calls the export "count"), run by the tests of
;; the back ends that load modules at run time.
(module
  (import "host" "table" (func $table (param i32 i32) (result i32)))
  (import "host" "count" (func $hcount (result i32)))
  (type $ii (func (param i32) (result i32)))
  (type $Iv (func (param i64)))
  (table 5 funcref)
  (elem (i32.const 1) $double $boom $wide)
  (memory (export "memory") 1)
  (global $calls (mut i32) (i32.const 0))
  (func $double (type $ii)
    (global.set $calls (i32.add (global.get $calls) (i32.const 1)))
    (i32.mul (local.get 0) (i32.const 2)))
  (func $boom (type $ii)
    (global.set $calls (i32.add (global.get $calls) (i32.const 100)))
    unreachable)
  (func $wide (type $Iv) nop)
  (func (export "via") (param i32 i32) (result i32)
    (call $table (local.get 0) (local.get 1)))
  (func (export "count") (result i32) (global.get $calls))
  (func (export "count_via_host") (result i32) (call $hcount))
  (func (export "grow") (param i32) (result i32) (memory.grow (local.get 0))))
