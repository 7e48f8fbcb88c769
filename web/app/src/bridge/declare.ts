// How a command is declared: its argument keys with the kind of value the app's table checks
// ("?" when the key may be left out), and, as types only, the arguments and the answer.

export type Kind = 'text' | 'bool' | 'u64' | 'u32' | 'u16' | 'any' | 'texts' | 'object' | 'shape';

// The kinds a TypeScript type may be declared with: a string is checked as text or by a syntax of
// the row's own, a number as one of the counts or a range, a list of strings as texts.
type KindOf<T> = [T] extends [string]
  ? 'text' | 'shape'
  : [T] extends [boolean]
    ? 'bool'
    : [T] extends [number]
      ? 'u64' | 'u32' | 'u16' | 'shape'
      : [T] extends [readonly string[]]
        ? 'texts' | 'shape'
        : 'any' | 'object' | 'shape';

export type ArgSpec<A> = {
  readonly [K in keyof A]-?: {} extends Pick<A, K> ? `${KindOf<Exclude<A[K], undefined>>}?` : KindOf<A[K]>;
};

export interface Command<A, R> {
  readonly args: ArgSpec<A>;
  // Never set: it carries the argument and answer types.
  readonly types?: (args: A) => R;
}

export const command = <A extends object = Record<never, never>, R = null>(args: ArgSpec<A>): Command<A, R> => ({ args });

// Any JSON value, for answers whose shape is the caller's own (a proxied daemon reply, a stored
// document the page owns).
export type Json = null | boolean | number | string | Json[] | { [key: string]: Json };
