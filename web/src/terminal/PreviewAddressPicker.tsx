// Chooses the address the preview window opens for a tab.
import { Dialog } from '../ui/Dialog';

export interface PreviewCandidate {
  url: string;
  remembered: boolean;
}

/** The remembered address first (trailing slashes removed), then the recent ones not equal to it. */
export function previewCandidates(remembered: string | undefined | null, recent: string[]): PreviewCandidate[] {
  const out: PreviewCandidate[] = [];
  const mem = remembered ? remembered.replace(/\/+$/, '') : '';
  if (mem) out.push({ url: mem, remembered: true });
  for (const url of recent) if (url !== mem && !out.some((c) => c.url === url)) out.push({ url, remembered: false });
  return out;
}

export interface PreviewAddressPickerProps {
  candidates: PreviewCandidate[];
  onChoose: (url: string) => void;
  onClose: () => void;
}

export function PreviewAddressPicker({ candidates, onChoose, onClose }: PreviewAddressPickerProps) {
  return (
    <Dialog title="选择预览地址" width={520} onClose={onClose}>
      <ul className="address-list">
        {candidates.map((c) => (
          <li key={c.url}>
            <button type="button" className="address-item" title={c.url} onClick={() => onChoose(c.url)}>
              <span className="mono">{c.url}</span>
              {c.remembered && <span className="badge">记忆</span>}
            </button>
          </li>
        ))}
      </ul>
    </Dialog>
  );
}
