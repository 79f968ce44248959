;; A stand-in engine for the sandbox's limits. Its behaviour is the letter
;; after the first '#' of the request (put in the template source):
;;   e echo the request    f template error "boom"   r the same through a
;;   failure record and a trap                        l loop forever
;;   m grow memory until refused, then trap           o output outside memory
;;   b output too long     z empty output (tv_out_ptr traps)
;;   x proc_exit           w fd_write's answer as one byte
;;   h host call with an 8-byte answer buffer, then again with the length
;;     it answered: the first buffer's first byte and the whole answer
;;   H host call with a 70000-byte request
(module
  (import "tavmo" "host_call" (func $hc (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "fd_write" (func $fd_write (param i32 i32 i32 i32) (result i32)))
  (import "wasi_snapshot_preview1" "proc_exit" (func $exit (param i32)))
  (memory (export "memory") 4)
  (data (i32.const 256) "{\"fn\":\"t\",\"args\":[\"k\",{\"n\":2.5}]}")
  (data (i32.const 512) "boom")
  (global $mode (mut i32) (i32.const 0))
  (global $out (mut i32) (i32.const 0))
  (global $len (mut i32) (i32.const 0))
  (func (export "_initialize"))
  (func (export "tv_in") (param i32) (result i32) (i32.const 65536))
  (func $find (param $n i32) (result i32)
    (local $i i32)
    (block $done
      (loop $l
        (br_if $done (i32.ge_u (i32.add (local.get $i) (i32.const 1)) (local.get $n)))
        (if (i32.eq (i32.load8_u (i32.add (i32.const 65536) (local.get $i))) (i32.const 35))
          (then (return (i32.load8_u (i32.add (i32.const 65537) (local.get $i))))))
        (local.set $i (i32.add (local.get $i) (i32.const 1)))
        (br $l)))
    (i32.const 0))
  (func $put (param $at i32) (param $n i32) (param $status i32) (result i32)
    (global.set $out (local.get $at))
    (global.set $len (local.get $n))
    (local.get $status))
  (func (export "tv_render") (param $n i32) (result i32)
    (local $m i32) (local $k i32)
    (local.set $m (call $find (local.get $n)))
    (global.set $mode (local.get $m))
    (if (i32.eq (local.get $m) (i32.const 101))
      (then (return (call $put (i32.const 65536) (local.get $n) (i32.const 0)))))
    (if (i32.eq (local.get $m) (i32.const 102))
      (then (return (call $put (i32.const 512) (i32.const 4) (i32.const 1)))))
    (if (i32.eq (local.get $m) (i32.const 114))
      (then
        (i32.store (i32.const 65520) (i32.const 0x6c667674))
        (i32.store (i32.const 65524) (i32.const 1))
        (i32.store (i32.const 65528) (i32.const 512))
        (i32.store (i32.const 65532) (i32.const 4))
        unreachable))
    (if (i32.eq (local.get $m) (i32.const 108))
      (then (loop $spin (br $spin))))
    (if (i32.eq (local.get $m) (i32.const 109))
      (then
        (loop $grow (br_if $grow (i32.ne (memory.grow (i32.const 16)) (i32.const -1))))
        unreachable))
    (if (i32.eq (local.get $m) (i32.const 111))
      (then (return (call $put (i32.const 0xfffffff0) (i32.const 100) (i32.const 0)))))
    (if (i32.eq (local.get $m) (i32.const 98))
      (then (return (call $put (i32.const 0) (i32.const 1052673) (i32.const 0)))))
    (if (i32.eq (local.get $m) (i32.const 122))
      (then (return (call $put (i32.const 0) (i32.const 0) (i32.const 0)))))
    (if (i32.eq (local.get $m) (i32.const 120))
      (then (call $exit (i32.const 3)) (return (i32.const 0))))
    (if (i32.eq (local.get $m) (i32.const 119))
      (then
        (i32.store8 (i32.const 600) (call $fd_write (i32.const 1) (i32.const 0) (i32.const 0) (i32.const 0)))
        (return (call $put (i32.const 600) (i32.const 1) (i32.const 0)))))
    (if (i32.eq (local.get $m) (i32.const 104))
      (then
        (i32.store8 (i32.const 4096) (i32.const 0))
        (local.set $k (call $hc (i32.const 256) (i32.const 33) (i32.const 4096) (i32.const 8)))
        (i32.store8 (i32.const 8191) (i32.load8_u (i32.const 4096)))
        (drop (call $hc (i32.const 256) (i32.const 33) (i32.const 8192) (local.get $k)))
        (return (call $put (i32.const 8191) (i32.add (local.get $k) (i32.const 1)) (i32.const 0)))))
    (if (i32.eq (local.get $m) (i32.const 72))
      (then
        (local.set $k (call $hc (i32.const 0) (i32.const 70000) (i32.const 8192) (i32.const 4096)))
        (return (call $put (i32.const 8192) (local.get $k) (i32.const 0)))))
    (i32.const 2))
  (func (export "tv_out_len") (result i32) (global.get $len))
  (func (export "tv_out_ptr") (result i32)
    (if (i32.eq (global.get $mode) (i32.const 122)) (then unreachable))
    (global.get $out)))
