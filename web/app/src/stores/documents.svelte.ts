// One file as the file viewer reads and writes it, and the drafts the app keeps of edits under
// way. Failures come back as the command's error (the viewer says them beside the file).
import { call } from '../bridge/client';
import type { FileWriteOutcome } from '../bridge/terminal-types';
import type { FileDraft } from '../bridge/usage-types';

export type Document = { kind: 'text'; text: string } | { kind: 'image'; uri: string } | { kind: 'other'; fileKind: string; size: number };

class DocumentsStore {
  async read(path: string): Promise<Document> {
    const kind = await call('file_kind', { path });
    if (kind === 'text') return { kind, text: await call('read_file', { path }) };
    if (kind === 'image') {
      const [data, mime] = await call('read_file_bytes_base64', { path });
      return { kind, uri: `data:${mime};base64,${data}` };
    }
    return { kind: 'other', fileKind: kind, size: await call('file_size', { path }) };
  }

  // Written only if the file still hashes to `expectedHash`, when one is given.
  write(path: string, content: string, expectedHash: string | undefined): Promise<FileWriteOutcome> {
    return call('write_file', { path, content, expectedHash });
  }

  // The kept draft of a file; the app drops one that equals the file.
  async draftOf(path: string): Promise<FileDraft | null> {
    return (await call('file_draft_list')).find((d) => d.path === path) ?? null;
  }

  keepDraft(path: string, text: string, base: string): Promise<null> {
    return call('file_draft_save', { path, text, base });
  }

  dropDraft(path: string): Promise<null> {
    return call('file_draft_delete', { path });
  }
}

export const documents = new DocumentsStore();
