// The note shown where a view is not available yet.
import type { ComponentType } from 'react';
import type { PageProps } from '../components/pageProps';

export function placeholderFor<P extends PageProps = PageProps>(name: string): ComponentType<P> {
  function Placeholder() {
    return (
      <div className="page-placeholder" role="note">
        <h2 className="page-placeholder-title">{name}</h2>
        <p className="page-placeholder-text">该功能尚未提供。</p>
      </div>
    );
  }
  Placeholder.displayName = `Placeholder(${name})`;
  return Placeholder;
}
