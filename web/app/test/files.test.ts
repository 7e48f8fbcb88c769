import { describe, expect, it } from 'vitest';
import type { FileEntry } from '../src/bridge/types';
import { contentHash } from '../src/lib/fnv';
import { baseName, droppedPaths, languageOf, outcomeWords, treeRows, withOpenFile, withoutOpenFile } from '../src/stores/files';

const entry = (path: string, is_dir = false): FileEntry => ({ name: baseName(path), path, is_dir, is_hidden: baseName(path).startsWith('.') });

describe('files', () => {
  it.each([
    ['', 'cbf29ce484222325'],
    ['a', 'af63dc4c8601ec8c'],
    ['foobar', '85944171f73967e8'],
    ['é', '0ac21707b7181e01'],
  ])('hashes %j as the app does', (text, want) => {
    expect(contentHash(text)).toBe(want);
  });

  it('draws an open folder’s entries under it, a closed one’s not', () => {
    const listings = { '/p': [entry('/p/src', true), entry('/p/a.md')], '/p/src': [entry('/p/src/m.ts')] };
    const rows = (open: string[]) => treeRows('/p', listings, new Set(open)).map((r) => [r.entry.path, r.depth, r.open]);
    expect(rows([])).toEqual([['/p/src', 0, false], ['/p/a.md', 0, false]]);
    expect(rows(['/p/src'])).toEqual([['/p/src', 0, true], ['/p/src/m.ts', 1, false], ['/p/a.md', 0, false]]);
    expect(treeRows('/p', {}, new Set(['/p']))).toEqual([]);
  });

  it('keeps one entry per open file, in the order opened', () => {
    const files = withOpenFile(withOpenFile(withOpenFile([], '/a'), '/b'), '/a');
    expect(files).toEqual([{ path: '/a' }, { path: '/b' }]);
    expect(withoutOpenFile(files, '/a')).toEqual([{ path: '/b' }]);
  });

  it('tells a changed file from a deleted one', () => {
    expect(outcomeWords({ status: 'written' })).toBe('Saved.');
    expect(outcomeWords({ status: 'conflict', deleted: false })).toMatch(/changed on disk/);
    expect(outcomeWords({ status: 'conflict', deleted: true })).toMatch(/deleted/);
  });

  it('takes the local paths of a drop and nothing else', () => {
    const list = '# a comment\r\nfile:///home/me/My%20Photo.JPG\r\nfile://localhost/tmp/x\r\nfile://other/y\r\nhttps://example.com/z\r\nnot a url\r\n';
    expect(droppedPaths(list)).toEqual(['/home/me/My Photo.JPG', '/tmp/x']);
  });

  it.each([
    ['/p/a.ts', 'typescript'],
    ['/p/A.PY', 'python'],
    ['/p/Makefile', null],
    ['/p/.bashrc', null],
    ['/p/x.unknown', null],
  ])('colours %s as %s', (path, want) => {
    expect(languageOf(path)).toBe(want);
  });
});
